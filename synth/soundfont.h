#pragma once

#include <optional>
#include <string>
#include <vector>

// Where a Debian-like system keeps its General MIDI SoundFonts, best first: the system's chosen
// default, then the usual fonts by name in the usual folders.
std::vector<std::string> GeneralMidiSoundFontCandidates();

// Nothing when FluidSynth can load the file as a SoundFont, otherwise the reason it cannot.
std::optional<std::string> SoundFontProblem(const std::string& path);

// The first candidate that FluidSynth can load, if any.
std::optional<std::string> FindGeneralMidiSoundFont();
