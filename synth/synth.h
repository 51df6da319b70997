#pragma once

#include <fluidsynth.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

// The FluidSynth pieces that the player's embedded synthesizer and the exporter share.

// FluidSynth's own log lines, and those of the GLib-based loaders it uses, go nowhere: each
// program reports its failures in its own words.
void SilenceFluidSynth();

// The player's output gain: the built-in song with the General MIDI SoundFont that the set-up
// installs (TimGM6mb) plays at -16 LUFS with its true peak near -3.4 dBTP (with FluidR3_GM at
// -17 LUFS). FluidSynth's own default of 0.2 leaves it near -25 LUFS, well below released music.
// (The exporter meters each recording and sets its level itself.)
inline constexpr double MASTERED_GAIN = 0.54;

struct FluidSettingsDeleter {
  void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};
struct FluidSynthDeleter {
  void operator()(fluid_synth_t* synth) const { delete_fluid_synth(synth); }
};

// A synthesizer with its SoundFont loaded. The synth is declared last so that it goes before the
// settings it was made from. Audio drivers made from `settings` must go before both.
struct LoadedSynth {
  std::unique_ptr<fluid_settings_t, FluidSettingsDeleter> settings;
  std::unique_ptr<fluid_synth_t, FluidSynthDeleter> synth;
};

// A silenced synthesizer at `sampleRate` with the SoundFont loaded, or the reason there is none.
// With `cpuCores` above 1 FluidSynth renders its voices on that many threads (its synth.cpu-cores),
// which changes nothing in the sound.
std::variant<LoadedSynth, std::string> LoadSynth(const std::string& soundFontPath,
                                                 double sampleRate, int cpuCores = 1);

// Hands one channel message to the synthesizer. `status` is the message kind with the channel
// bits zero (0x80 note-off to 0xE0 pitch bend); kinds without a channel are ignored. FluidSynth
// checks channels and data ranges itself and refuses what is out of range.
void ApplyChannelMessage(fluid_synth_t* synth, int status, int channel, int data1, int data2);
