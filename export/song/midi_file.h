#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/description/song_description.h"
#include "export/result.h"
#include "sequencer/sequencer.h"

// The file's time grid: 480 ticks per quarter note, so one sixteenth (142 ms) is 120 ticks.
inline constexpr int32_t MIDI_FILE_TICKS_PER_QUARTER = 480;
// The song's one tempo; a beat is a quarter note.
inline constexpr int32_t MICROSECONDS_PER_QUARTER = MS_PER_BEAT * 1000;

// The name the file gives the whole song.
inline constexpr std::string_view SEQUENCE_NAME = SONG.title;

// Milliseconds to file ticks, or nothing for a negative time or one that falls between ticks.
std::optional<int64_t> MsToTicks(int64_t ms);

// The variable-length quantity of a Standard MIDI File: seven bits a byte, most significant
// first, the high bit set on all but the last. `value` must be below 2^28 (a larger one is the
// caller's fault, thrown as std::invalid_argument: the file's writer never asks for one).
std::string EncodeVariableLength(uint32_t value);

// The event list as a Standard MIDI File, format 1: a conductor track with the sequence name, the
// tempo, the song's time and key signatures (4/4, B major) and the messages of channels that play
// no notes, then one track per channel that plays notes, in channel order, named after its
// instrument and holding that channel's messages in list order. A failure for a list the file
// cannot hold exactly: a negative time, a time between ticks, times that run backwards, a channel
// outside 0..15, an unknown status, a data byte above 127 or a gap too long.
Result<std::string> BuildMidiFile(const std::vector<MidiEvent>& events);
