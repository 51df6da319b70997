#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "synth/synth.h"

// Where a Debian-like system keeps its General MIDI SoundFonts, best first: the system's chosen
// default (as SoundFont 2, then as the compressed SoundFont 3 that FluidSynth reads through
// libsndfile), then the usual fonts by name in the usual folders.
std::vector<std::string> GeneralMidiSoundFontCandidates();

// A SoundFont that FluidSynth has loaded, with the synthesizer it was loaded into.
struct LoadedSoundFont {
  std::string path;
  double sampleRate;
  int cpuCores;
  LoadedSynth synth;
};

// The file checked and loaded into a synthesizer at `sampleRate` that renders on `cpuCores`
// (LoadSynth), or the reason it cannot be.
std::variant<LoadedSoundFont, std::string> LoadSoundFont(const std::string& path, double sampleRate,
                                                         int cpuCores = 1);

// Nothing when FluidSynth can load the file as a SoundFont, otherwise the reason it cannot.
std::optional<std::string> SoundFontProblem(const std::string& path);

// The first of `candidates` that FluidSynth can load, loaded at `sampleRate`, if any: a damaged
// one is passed over.
std::optional<LoadedSoundFont> LoadGeneralMidiSoundFont(const std::vector<std::string>& candidates,
                                                        double sampleRate, int cpuCores = 1);
// The path of the first of `candidates` that FluidSynth can load, if any.
std::optional<std::string> FindGeneralMidiSoundFont(const std::vector<std::string>& candidates);
// The same over the system's candidates.
std::optional<std::string> FindGeneralMidiSoundFont();

// The synthesizers of one SoundFont, made when asked for. The synthesizer the SoundFont was
// checked with, when given, is handed out first to whoever asks at its rate and cores, so that
// loading the SoundFont to check it is not wasted.
class SoundFontSynths {
 public:
  explicit SoundFontSynths(std::string path) : path_(std::move(path)) {}
  explicit SoundFontSynths(LoadedSoundFont checked)
      : path_(checked.path), checked_(std::move(checked)) {}

  const std::string& Path() const { return path_; }
  // A synthesizer with the SoundFont at `sampleRate` on `cpuCores` (LoadSynth), or the reason
  // there is none. Safe to ask from several threads at once.
  std::variant<LoadedSynth, std::string> Make(double sampleRate, int cpuCores = 1);

 private:
  std::string path_;
  std::mutex checkedMutex_;
  std::optional<LoadedSoundFont> checked_;  // guarded by checkedMutex_
};
