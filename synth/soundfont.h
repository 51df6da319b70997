#pragma once

#include <optional>
#include <string>
#include <vector>

// Where a Debian-like system keeps its General MIDI SoundFonts, best first: the system's chosen
// default (as SoundFont 2, then as the compressed SoundFont 3 that FluidSynth reads through
// libsndfile), then the usual fonts by name in the usual folders.
std::vector<std::string> GeneralMidiSoundFontCandidates();

// Nothing when FluidSynth can load the file as a SoundFont, otherwise the reason it cannot.
std::optional<std::string> SoundFontProblem(const std::string& path);

// The first of `candidates` that FluidSynth can load, if any: a damaged one is passed over.
std::optional<std::string> FindGeneralMidiSoundFont(const std::vector<std::string>& candidates);
// The same over the system's candidates.
std::optional<std::string> FindGeneralMidiSoundFont();
