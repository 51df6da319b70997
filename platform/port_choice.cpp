#include "platform/port_choice.h"

#include <alsa/asoundlib.h>

namespace {

constexpr unsigned int SYNTH_TYPES =
    SND_SEQ_PORT_TYPE_MIDI_GM | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_SYNTHESIZER;
constexpr unsigned int WRITABLE = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;

bool IsSynthPort(const SequencerPort& port, int ownClient) {
  return port.client != ownClient && (port.type & SYNTH_TYPES) != 0 &&
         (port.capability & WRITABLE) == WRITABLE &&
         port.name.find("Midi Through") == std::string::npos;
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
