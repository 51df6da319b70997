#pragma once

#include <string>
#include <vector>

#include "export/result.h"
#include "export/soundfont/soundfont_cut.h"
#include "sequencer/sequencer.h"

// The presets that FluidSynth selects for the list's notes with the SoundFont at `soundFontPath`
// (its own choice, fallbacks included: the drum kit on the percussion channel, a bank's first
// preset for a program the font lacks), each with the keys and velocities of the note-ons it
// plays; or the reason the SoundFont cannot be loaded.
Result<std::vector<PresetNotes>> PresetsPlayed(const std::vector<MidiEvent>& events,
                                               const std::string& soundFontPath);
