#include "synth/synth.h"

#include <glib.h>

#include <mutex>

#include "arranger/midi.h"

namespace {

void IgnoreFluidLog(int, const char*, void*) {}

void IgnoreGLibMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

GLogWriterOutput IgnoreGLibRecord(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// FluidSynth hands a file its SoundFont loader refuses to its other instrument loaders, which
// report through GLib (a damaged SoundFont gives a CRITICAL line), so GLib is silenced as well.
// GLib takes a writer only once per process.
void SilenceGLib() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_default_handler(&IgnoreGLibMessage, nullptr);
    g_log_set_writer_func(&IgnoreGLibRecord, nullptr, nullptr);
  });
}

}  // namespace

void SilenceFluidSynth() {
  // Once: a synthesizer may be made on one thread while another plays and might log.
  static std::once_flag once;
  std::call_once(once, [] {
    for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level) {
      fluid_set_log_function(level, &IgnoreFluidLog, nullptr);
    }
  });
  SilenceGLib();
}

std::variant<LoadedSynth, std::string> LoadSynth(const std::string& soundFontPath,
                                                 double sampleRate, int cpuCores) {
  SilenceFluidSynth();
  LoadedSynth loaded;
  loaded.settings.reset(new_fluid_settings());
  if (!loaded.settings) {
    return std::string("cannot set up FluidSynth");
  }
  fluid_settings_setnum(loaded.settings.get(), "synth.sample-rate", sampleRate);
  if (cpuCores > 1) {
    fluid_settings_setint(loaded.settings.get(), "synth.cpu-cores", cpuCores);
  }
  loaded.synth.reset(new_fluid_synth(loaded.settings.get()));
  if (!loaded.synth) {
    return std::string("cannot start FluidSynth");
  }
  if (fluid_synth_sfload(loaded.synth.get(), soundFontPath.c_str(), 1) == FLUID_FAILED) {
    return std::string("not a SoundFont FluidSynth can load");
  }
  return loaded;
}

void ApplyChannelMessage(fluid_synth_t* synth, int status, int channel, int data1, int data2) {
  switch (status) {
    case NOTE_OFF:
    case NOTE_ON:
      if (ReleasesKey(static_cast<uint8_t>(status), static_cast<uint8_t>(data2))) {
        fluid_synth_noteoff(synth, channel, data1);
      } else {
        fluid_synth_noteon(synth, channel, data1, data2);
      }
      break;
    case KEY_PRESSURE:
      fluid_synth_key_pressure(synth, channel, data1, data2);
      break;
    case CONTROL_CHANGE:
      fluid_synth_cc(synth, channel, data1, data2);
      break;
    case PROGRAM_CHANGE:
      fluid_synth_program_change(synth, channel, data1);
      break;
    case CHANNEL_PRESSURE:
      fluid_synth_channel_pressure(synth, channel, data1);
      break;
    case PITCH_BEND:
      fluid_synth_pitch_bend(synth, channel, data1 | (data2 << 7));
      break;
    default:
      break;
  }
}
