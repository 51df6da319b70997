#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One port of the ALSA sequencer as the mapper sees it when looking for a synthesizer.
struct SequencerPort {
  int client;
  int port;
  unsigned int type;        // SND_SEQ_PORT_TYPE_* bits
  unsigned int capability;  // SND_SEQ_PORT_CAP_* bits
  std::string name;
  std::string clientName = {};
};

struct SequencerAddress {
  int client;
  int port;
};

// The first port, in list order, whose type says it is a synthesizer (General MIDI, synth or
// synthesizer bits) and that takes written and subscribed events. Never a port of our own client
// and never a "Midi Through" port, which would pass the music on to nowhere.
std::optional<SequencerAddress> ChooseSynthPort(const std::vector<SequencerPort>& ports,
                                                int ownClient);

// One entry of a port list such as ALSA_OUTPUT_PORTS, read as the ALSA MIDI tools read it:
// "client:port" (or "client.port"), where the client is its number or its name (quoted if need
// be), or a lone client, which means its port 0, or a lone port name.
struct PortRequest {
  std::string client;       // a number or a name
  std::optional<int> port;  // the number after ':' or '.', if any
};

// The entries of a comma-separated list, in order; blanks around them and empty entries are
// dropped.
std::vector<PortRequest> ParsePortList(std::string_view list);

// The first request, in order, that names a port of another client taking written and
// subscribed events. A name matches a client or port name exactly, or failing that its start,
// so "FLUID Synth" finds "FLUID Synth (4242)".
std::optional<SequencerAddress> ChooseRequestedPort(const std::vector<SequencerPort>& ports,
                                                    const std::vector<PortRequest>& requests,
                                                    int ownClient);

// The port to play on: the one the user named in `requested` (the value of ALSA_OUTPUT_PORTS,
// or null when it is not set) if any of it matches, otherwise the automatic choice.
std::optional<SequencerAddress> ChooseOutputPort(const std::vector<SequencerPort>& ports,
                                                 int ownClient, const char* requested);
