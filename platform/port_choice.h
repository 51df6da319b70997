#pragma once

#include <alsa/asoundlib.h>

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

// One entry of a port list such as ALSA_OUTPUT_PORTS. ALSA's own parser reads it as the ALSA
// MIDI tools do: "client:port" or "client.port", the client by number or by name (exactly, or
// failing that by its start; quoted if need be), a lone client meaning its port 0. Where it reads
// no address, or one that is no port to play on, the entry may still name a port.
struct PortRequest {
  std::optional<SequencerAddress> address;
  std::string text;  // the entry as written, without the blanks around it
};

// The entries of a comma-separated list, in order; blanks around them and empty entries are
// dropped. Client names are looked up on `sequencer`; without one only numbers are read.
std::vector<PortRequest> ParsePortList(snd_seq_t* sequencer, std::string_view list);

// The first request, in order, that points to a port of another client taking written and
// subscribed events: the port at its address, or else a port whose name is its text, exactly or
// failing that by its start, so "Synth input port" finds "Synth input port (4242:0)".
std::optional<SequencerAddress> ChooseRequestedPort(const std::vector<SequencerPort>& ports,
                                                    const std::vector<PortRequest>& requests,
                                                    int ownClient);

// The port to play on: the one the user named in `requests` (the list ALSA_OUTPUT_PORTS gives,
// or nothing when it is not set) if any of it matches, otherwise the automatic choice.
std::optional<SequencerAddress> ChooseOutputPort(
    const std::vector<SequencerPort>& ports, int ownClient,
    const std::optional<std::vector<PortRequest>>& requests);
