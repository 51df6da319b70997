#include "platform/fluid_route.h"

#include <string>

#include "platform/soundfont.h"

namespace {

// FluidSynth's own default driver first (ALSA's default device, which is the sound server's
// plugin on a desktop); then PulseAudio directly, for a server without the ALSA plugin.
constexpr const char* FALLBACK_AUDIO_DRIVER = "pulseaudio";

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
  fluid_settings_t* settings = new_fluid_settings();
  fluid_synth_t* synth = settings ? new_fluid_synth(settings) : nullptr;
  if (synth && fluid_synth_sfload(synth, soundFont->c_str(), 1) != FLUID_FAILED) {
    if (fluid_audio_driver_t* audio = StartAudio(settings, synth)) {
      return FluidRoute{settings, synth, audio};
    }
  }
  if (synth) {
    delete_fluid_synth(synth);
  }
  if (settings) {
    delete_fluid_settings(settings);
  }
  return std::nullopt;
}

void CloseFluidRoute(const FluidRoute& route) {
  // The driver first: it renders from the synthesizer on its own thread.
  delete_fluid_audio_driver(route.audio);
  delete_fluid_synth(route.synth);
  delete_fluid_settings(route.settings);
}

void PlayOnSynth(fluid_synth_t* synth, const ChannelMessage& message) {
  switch (message.kind) {
    case MessageKind::NOTE_ON:
      fluid_synth_noteon(synth, message.channel, message.data1, message.data2);
      break;
    case MessageKind::NOTE_OFF:
      fluid_synth_noteoff(synth, message.channel, message.data1);
      break;
    case MessageKind::CONTROL_CHANGE:
      fluid_synth_cc(synth, message.channel, message.data1, message.data2);
      break;
    case MessageKind::PROGRAM_CHANGE:
      fluid_synth_program_change(synth, message.channel, message.data1);
      break;
    case MessageKind::OTHER:
      break;
  }
}
