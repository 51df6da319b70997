#include "platform/alsa_route.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/port_choice.h"
#include "platform/sequencer_event.h"

namespace {

using ClientInfo = std::unique_ptr<snd_seq_client_info_t, decltype(&snd_seq_client_info_free)>;
using PortInfo = std::unique_ptr<snd_seq_port_info_t, decltype(&snd_seq_port_info_free)>;

ClientInfo NewClientInfo() {
  snd_seq_client_info_t* info = nullptr;
  snd_seq_client_info_malloc(&info);
  return ClientInfo(info, &snd_seq_client_info_free);
}

PortInfo NewPortInfo() {
  snd_seq_port_info_t* info = nullptr;
  snd_seq_port_info_malloc(&info);
  return PortInfo(info, &snd_seq_port_info_free);
}

std::vector<SequencerPort> ListPorts(snd_seq_t* sequencer) {
  std::vector<SequencerPort> ports;
  const ClientInfo client = NewClientInfo();
  const PortInfo port = NewPortInfo();
  if (!client || !port) {
    return ports;
  }
  snd_seq_client_info_set_client(client.get(), -1);
  while (snd_seq_query_next_client(sequencer, client.get()) >= 0) {
    const int clientId = snd_seq_client_info_get_client(client.get());
    const std::string clientName = snd_seq_client_info_get_name(client.get());
    snd_seq_port_info_set_client(port.get(), clientId);
    snd_seq_port_info_set_port(port.get(), -1);
    while (snd_seq_query_next_port(sequencer, port.get()) >= 0) {
      ports.push_back({clientId, snd_seq_port_info_get_port(port.get()),
                       snd_seq_port_info_get_type(port.get()),
                       snd_seq_port_info_get_capability(port.get()),
                       snd_seq_port_info_get_name(port.get()), clientName});
    }
  }
  return ports;
}

// Our port, connected to the synthesizer; nothing if either step fails.
std::optional<int> ConnectOwnPort(snd_seq_t* sequencer, const SequencerAddress& synth) {
  const int port = snd_seq_create_simple_port(
      sequencer, "velmora out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) {
    return std::nullopt;
  }
  if (snd_seq_connect_to(sequencer, port, synth.client, synth.port) < 0) {
    snd_seq_delete_simple_port(sequencer, port);
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::optional<AlsaRoute> OpenAlsaRoute() {
  snd_seq_t* sequencer = nullptr;
  if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
    return std::nullopt;
  }
  snd_seq_set_client_name(sequencer, "velmora");
  // The port the user names, as for the ALSA MIDI tools, before the automatic choice.
  const std::optional<SequencerAddress> synth = ChooseOutputPort(
      ListPorts(sequencer), snd_seq_client_id(sequencer), std::getenv("ALSA_OUTPUT_PORTS"));
  const std::optional<int> port = synth ? ConnectOwnPort(sequencer, *synth) : std::optional<int>();
  if (!port) {
    snd_seq_close(sequencer);
    return std::nullopt;
  }
  return AlsaRoute{sequencer, *port};
}

void SendToAlsa(const AlsaRoute& route, const ChannelMessage& message) {
  std::optional<snd_seq_event_t> event = ToSequencerEvent(message, route.port);
  if (event) {
    snd_seq_event_output_direct(route.sequencer, &*event);
  }
}

void CloseAlsaRoute(const AlsaRoute& route) {
  snd_seq_delete_simple_port(route.sequencer, route.port);
  snd_seq_close(route.sequencer);
}
