#pragma once

#include <optional>
#include <string>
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
