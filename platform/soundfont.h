#pragma once

#include <optional>
#include <string>
#include <vector>

// Where a Debian-like system keeps its General MIDI SoundFonts, best first: the system's chosen
// default, then the usual fonts by name in the usual folders.
std::vector<std::string> GeneralMidiSoundFontCandidates();

// The first candidate that exists and can be read, if any.
std::optional<std::string> FindGeneralMidiSoundFont();
