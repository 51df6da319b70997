#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sequencer/sequencer.h"

// The General MIDI name of a 0-based program number, or "Program N" outside 0..127.
std::string GeneralMidiProgramName(int32_t program);

// The General MIDI percussion name of a key, or "Key N" where the standard names none.
std::string GeneralMidiDrumName(int32_t key);

// The name of the drum part, which the percussion channel plays whatever its program.
std::string DrumPartName();

// The instrument name of every channel that plays notes: the drum part's on the percussion channel,
// otherwise the name of the channel's first program change, or of program 0, which a General
// MIDI synthesizer starts with.
std::map<int32_t, std::string> ChannelInstrumentNames(const std::vector<MidiEvent>& events);
// The same for the song's notes and programs.
std::map<int32_t, std::string> ChannelInstrumentNames(const Song& song);

// Every channel that plays notes in the song with the name a musician reads: first the ensemble's
// parts in score order, by their own names, then any other channel in channel order, named as
// ChannelInstrumentNames names it.
std::vector<std::pair<int32_t, std::string>> InstrumentsInScoreOrder(const Song& song);
