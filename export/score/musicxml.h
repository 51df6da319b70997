#pragma once

#include <string>

#include "export/score/score.h"

// The score as a MusicXML 4.0 partwise document: each part with its name, abbreviation and
// General MIDI instrument, the key, time, clefs and transposition in its first measure, the
// tempo as a metronome mark with the exact <sound tempo>, a dynamic at each staff's first note,
// chord symbols over the parts that show them, and every note with its velocity as the
// dynamics attribute (a percentage of the forte velocity 90, as MusicXML counts it).
std::string BuildMusicXml(const Score& score);
