#include "platform/fluid_route.h"

#include <memory>
#include <string>
#include <variant>

#include "arranger/midi.h"
#include "platform/dmix_periods.h"
#include "synth/soundfont.h"
#include "synth/synth.h"

namespace {

constexpr double DEFAULT_SAMPLE_RATE = 44100;

}  // namespace

std::optional<FluidRoute> OpenFluidRoute() {
  // The synthesizer the lookup loaded the SoundFont into is the one that plays.
  std::optional<LoadedSoundFont> soundFont =
      LoadGeneralMidiSoundFont(GeneralMidiSoundFontCandidates(), DEFAULT_SAMPLE_RATE);
  if (!soundFont) {
    return std::nullopt;
  }
  LoadedSynth* synth = &soundFont->synth;
  fluid_synth_set_gain(synth->synth.get(), static_cast<float>(MASTERED_GAIN));
  // Without an audio server ALSA's default device is dmix, whose own buffer would be 16 times
  // the latency the drivers below ask for.
  ShortenDmixBuffers();
  std::unique_ptr<FluidAudio> audio = FluidAudio::Start(synth->settings.get(), synth->synth.get());
  if (!audio) {
    return std::nullopt;
  }
  return FluidRoute{synth->settings.release(), synth->synth.release(), audio.release()};
}

void CloseFluidRoute(const FluidRoute& route) {
  // The audio output first: it renders from the synthesizer on its own threads.
  delete route.audio;
  delete_fluid_synth(route.synth);
  delete_fluid_settings(route.settings);
}

int StatusOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::NOTE_OFF:
      return NOTE_OFF;
    case MessageKind::NOTE_ON:
      return NOTE_ON;
    case MessageKind::CONTROL_CHANGE:
      return CONTROL_CHANGE;
    case MessageKind::PROGRAM_CHANGE:
      return PROGRAM_CHANGE;
    case MessageKind::OTHER:
      break;
  }
  return 0;
}

void PlayOnSynth(fluid_synth_t* synth, const ChannelMessage& message) {
  ApplyChannelMessage(synth, StatusOf(message.kind), message.channel, message.data1, message.data2);
}
