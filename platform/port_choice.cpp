/*
 * Picks the sequencer port to play on from a list of ports the caller supplies. ParsePortList
 * turns the user's text into requests; ChooseOutputPort tries those in order and falls back to the
 * first port that declares itself a synthesizer. Nothing is kept between calls and no port is
 * opened or connected here: an empty result means that nothing in the list fits.
 */
#include "platform/port_choice.h"

#include <alsa/asoundlib.h>

#include <utility>

namespace {

constexpr unsigned int SYNTH_TYPES =
    SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_SYNTHESIZER;
constexpr unsigned int WRITABLE = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

bool IsSynthPort(const SequencerPort& port, int ownClient) {
  // One type bit is enough, but both capability bits must be set: a port with WRITE and no
  // SUBS_WRITE is passed over.
  return port.client != ownClient && (port.type & SYNTH_TYPES) != 0 &&
         (port.capability & WRITABLE) == WRITABLE &&
         port.name.find("Midi Through") == std::string::npos;
}

// Looser than IsSynthPort, for ports the user names: the type is not looked at, and "Midi Through"
// is allowed.
bool IsWritableElsewhere(const SequencerPort& port, int ownClient) {
  return port.client != ownClient && (port.capability & WRITABLE) == WRITABLE;
}

std::string_view Trimmed(std::string_view text) {
  const std::string_view blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  // For " 20:0 " the first kept character is at 1 and the last at 4, so the length is 4 - 1 + 1 =
  // 4.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The address ALSA's parser reads in an entry, if any.
std::optional<SequencerAddress> AddressIn(snd_seq_t* sequencer, const std::string& entry) {
  snd_seq_addr_t address{};
  if (snd_seq_parse_address(sequencer, &address, entry.c_str()) < 0) {
    return std::nullopt;
  }
  return SequencerAddress{address.client, address.port};
}

std::optional<SequencerAddress> FindRequested(const std::vector<SequencerPort>& ports,
                                              const PortRequest& request, int ownClient) {
  if (request.address) {
    for (const SequencerPort& port : ports) {
      if (IsWritableElsewhere(port, ownClient) && port.client == request.address->client &&
          port.port == request.address->port) {
        return SequencerAddress{port.client, port.port};
      }
    }
  }
  // An exact port name anywhere wins over the start of another. No text names no port: it
  // would match every name by its start.
  if (request.text.empty()) {
    return std::nullopt;
  }
  // Two passes over the ports: with "Synth" requested and "Synth 2" listed before "Synth", the
  // first pass finds "Synth", where a single pass would stop at "Synth 2".
  for (const bool exactly : {true, false}) {
    for (const SequencerPort& port : ports) {
      if (IsWritableElsewhere(port, ownClient) &&
          (exactly ? port.name == request.text : port.name.starts_with(request.text))) {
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

std::vector<PortRequest> ParsePortList(snd_seq_t* sequencer, std::string_view list) {
  std::vector<PortRequest> requests;
  while (true) {
    const size_t comma = list.find(',');
    // At the last entry `comma` is npos, so substr takes all that is left. "a,,b" gives two
    // requests, a and b.
    if (std::string entry(Trimmed(list.substr(0, comma))); !entry.empty()) {
      std::optional<SequencerAddress> address = AddressIn(sequencer, entry);
      requests.push_back({address, std::move(entry)});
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
    // Each request is tried by address and by name on all ports before the next one, so the user's
    // order outranks the order of the ports.
    if (std::optional<SequencerAddress> address = FindRequested(ports, request, ownClient)) {
      return address;
    }
  }
  return std::nullopt;
}

std::optional<SequencerAddress> ChooseOutputPort(
    const std::vector<SequencerPort>& ports, int ownClient,
    const std::optional<std::vector<PortRequest>>& requests) {
  if (requests) {
    if (std::optional<SequencerAddress> address =
            ChooseRequestedPort(ports, *requests, ownClient)) {
      return address;
    }
  }
  return ChooseSynthPort(ports, ownClient);
}
