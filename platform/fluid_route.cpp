#include "platform/fluid_route.h"

#include <string>
#include <variant>

#include "synth/soundfont.h"
#include "synth/synth.h"

namespace {

// FluidSynth's own default driver first (ALSA's default device, which is the sound server's
// plugin on a desktop); then PulseAudio directly, for a server without the ALSA plugin.
constexpr const char* FALLBACK_AUDIO_DRIVER = "pulseaudio";
constexpr double DEFAULT_SAMPLE_RATE = 44100;

fluid_audio_driver_t* StartAudio(fluid_settings_t* settings, fluid_synth_t* synth) {
  if (fluid_audio_driver_t* audio = new_fluid_audio_driver(settings, synth)) {
    return audio;
  }
  char driver[32] = {};
  fluid_settings_copystr(settings, "audio.driver", driver, sizeof driver);
  if (std::string(driver) == FALLBACK_AUDIO_DRIVER ||
      fluid_settings_setstr(settings, "audio.driver", FALLBACK_AUDIO_DRIVER) != FLUID_OK) {
    return nullptr;
  }
  return new_fluid_audio_driver(settings, synth);
}

}  // namespace

std::optional<FluidRoute> OpenFluidRoute() {
  const std::optional<std::string> soundFont = FindGeneralMidiSoundFont();
  if (!soundFont) {
    return std::nullopt;
  }
  auto loaded = LoadSynth(*soundFont, DEFAULT_SAMPLE_RATE);
  LoadedSynth* synth = std::get_if<LoadedSynth>(&loaded);
  if (synth == nullptr) {
    return std::nullopt;
  }
  fluid_audio_driver_t* audio = StartAudio(synth->settings.get(), synth->synth.get());
  if (audio == nullptr) {
    return std::nullopt;
  }
  return FluidRoute{synth->settings.release(), synth->synth.release(), audio};
}

void CloseFluidRoute(const FluidRoute& route) {
  // The driver first: it renders from the synthesizer on its own thread.
  delete_fluid_audio_driver(route.audio);
  delete_fluid_synth(route.synth);
  delete_fluid_settings(route.settings);
}

int StatusOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::NOTE_OFF:
      return 0x80;
    case MessageKind::NOTE_ON:
      return 0x90;
    case MessageKind::CONTROL_CHANGE:
      return 0xB0;
    case MessageKind::PROGRAM_CHANGE:
      return 0xC0;
    case MessageKind::OTHER:
      break;
  }
  return 0;
}

void PlayOnSynth(fluid_synth_t* synth, const ChannelMessage& message) {
  ApplyChannelMessage(synth, StatusOf(message.kind), message.channel, message.data1, message.data2);
}
