#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "arranger/midi.h"

// Channels of the ensemble, counted from 0. The drums play on DRUM_CHANNEL.
inline constexpr int32_t CH_PIANO = 0;
inline constexpr int32_t CH_STRINGS = 1;
inline constexpr int32_t CH_BASS = 2;
inline constexpr int32_t CH_GUITAR = 3;
inline constexpr int32_t CH_FLUTE = 4;
inline constexpr int32_t CH_VIOLIN = 7;
inline constexpr int32_t CH_VIBRAPHONE = 12;

// The General MIDI program each pitched channel of the ensemble plays; the drum channel has none.
struct ChannelProgram {
  int32_t channel;
  int32_t program;
};
inline constexpr std::array<ChannelProgram, 7> ENSEMBLE_PROGRAMS = {{
    {CH_PIANO, GM_ACOUSTIC_GRAND_PIANO},
    {CH_STRINGS, GM_STRING_ENSEMBLE_1},
    {CH_BASS, GM_ACOUSTIC_BASS},
    {CH_GUITAR, GM_ACOUSTIC_GUITAR_NYLON},
    {CH_FLUTE, GM_FLUTE},
    {CH_VIOLIN, GM_VIOLIN},
    {CH_VIBRAPHONE, GM_VIBRAPHONE},
}};

// How long one tick (a sixteenth note) lasts: the program's only tempo. The arranger needs it
// too, to keep every note within the times an event can carry.
inline constexpr int32_t MS_PER_TICK = 142;

// One note of the arrangement; times are in ticks (sixteenth notes).
struct Note {
  int32_t channel;
  int32_t pitch;
  int32_t velocity;
  int32_t start;
  int32_t duration;

  friend bool operator==(const Note&, const Note&) = default;
};

// The arranged piece: the 0-based General MIDI program of each channel, and every note in the
// order the layers appended them (that order decides how same-instant events follow each other).
struct Song {
  std::map<int32_t, int32_t> programs;
  std::vector<Note> notes;

  friend bool operator==(const Song&, const Song&) = default;
};
