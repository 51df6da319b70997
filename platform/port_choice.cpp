#include "platform/port_choice.h"

#include <alsa/asoundlib.h>

#include <charconv>

namespace {

constexpr unsigned int SYNTH_TYPES =
    SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_SYNTHESIZER;
constexpr unsigned int WRITABLE = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

bool IsSynthPort(const SequencerPort& port, int ownClient) {
  return port.client != ownClient && (port.type & SYNTH_TYPES) != 0 &&
         (port.capability & WRITABLE) == WRITABLE &&
         port.name.find("Midi Through") == std::string::npos;
}

bool IsWritableElsewhere(const SequencerPort& port, int ownClient) {
  return port.client != ownClient && (port.capability & WRITABLE) == WRITABLE;
}

std::string_view Trimmed(std::string_view text) {
  const std::string_view blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A plain decimal number, nothing else.
std::optional<int> NumberOf(std::string_view text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.front() == '-' || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// One entry as written: quoted or plain, with or without a port number.
std::optional<PortRequest> ParseEntry(std::string_view entry) {
  entry = Trimmed(entry);
  if (entry.empty()) {
    return std::nullopt;
  }
  if (entry.front() == '"' || entry.front() == '\'') {
    const size_t close = entry.find(entry.front(), 1);
    const std::string_view name =
        entry.substr(1, close == std::string_view::npos ? close : close - 1);
    const std::string_view rest =
        close == std::string_view::npos ? std::string_view() : entry.substr(close + 1);
    if (rest.empty()) {
      return PortRequest{std::string(name), std::nullopt};
    }
    const std::optional<int> port = NumberOf(rest.substr(1));
    if ((rest.front() != ':' && rest.front() != '.') || !port) {
      return std::nullopt;
    }
    return PortRequest{std::string(name), port};
  }
  const size_t separator = entry.find_first_of(":.");
  if (separator != std::string_view::npos) {
    if (const std::optional<int> port = NumberOf(entry.substr(separator + 1))) {
      return PortRequest{std::string(entry.substr(0, separator)), port};
    }
  }
  // No port number after the separator: the whole entry is a name, such as a port name that
  // carries a colon of its own.
  return PortRequest{std::string(entry), std::nullopt};
}

// Nothing for an entry that names no client or port at all: an empty name would match every
// name by its start.
std::optional<PortRequest> ParseRequest(std::string_view entry) {
  std::optional<PortRequest> request = ParseEntry(entry);
  if (request && request->client.empty()) {
    return std::nullopt;
  }
  return request;
}

bool NameMatches(const std::string& name, const std::string& wanted, bool exactly) {
  return exactly ? name == wanted : name.starts_with(wanted);
}

bool RequestMatches(const PortRequest& request, const SequencerPort& port, bool exactly) {
  if (const std::optional<int> client = NumberOf(request.client)) {
    return port.client == *client && port.port == request.port.value_or(0);
  }
  if (request.port) {
    return port.port == *request.port && NameMatches(port.clientName, request.client, exactly);
  }
  return (port.port == 0 && NameMatches(port.clientName, request.client, exactly)) ||
         NameMatches(port.name, request.client, exactly);
}

std::optional<SequencerAddress> FindRequested(const std::vector<SequencerPort>& ports,
                                              const PortRequest& request, int ownClient) {
  // An exact name anywhere wins over the start of another.
  for (const bool exactly : {true, false}) {
    for (const SequencerPort& port : ports) {
      if (IsWritableElsewhere(port, ownClient) && RequestMatches(request, port, exactly)) {
        return SequencerAddress{port.client, port.port};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SequencerAddress> ChooseSynthPort(const std::vector<SequencerPort>& ports,
                                                int ownClient) {
  for (const SequencerPort& port : ports) {
    if (IsSynthPort(port, ownClient)) {
      return SequencerAddress{port.client, port.port};
    }
  }
  return std::nullopt;
}

std::vector<PortRequest> ParsePortList(std::string_view list) {
  std::vector<PortRequest> requests;
  while (true) {
    const size_t comma = list.find(',');
    if (std::optional<PortRequest> request = ParseRequest(list.substr(0, comma))) {
      requests.push_back(std::move(*request));
    }
    if (comma == std::string_view::npos) {
      return requests;
    }
    list.remove_prefix(comma + 1);
  }
}

std::optional<SequencerAddress> ChooseRequestedPort(const std::vector<SequencerPort>& ports,
                                                    const std::vector<PortRequest>& requests,
                                                    int ownClient) {
  for (const PortRequest& request : requests) {
    if (std::optional<SequencerAddress> address = FindRequested(ports, request, ownClient)) {
      return address;
    }
  }
  return std::nullopt;
}

std::optional<SequencerAddress> ChooseOutputPort(const std::vector<SequencerPort>& ports,
                                                 int ownClient, const char* requested) {
  if (requested != nullptr) {
    if (std::optional<SequencerAddress> address =
            ChooseRequestedPort(ports, ParsePortList(requested), ownClient)) {
      return address;
    }
  }
  return ChooseSynthPort(ports, ownClient);
}
