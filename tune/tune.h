#pragma once

#include <cstdint>
#include <vector>

// One step of the tune. A step starts where the one before it ends; its notes sound together for
// `duration` ticks (sixteenth notes). A note field of 0 or less is a silent voice.
struct TuneStep {
  int32_t melody;
  int32_t harmony;
  int32_t bass;
  int32_t duration;
};

// Scale-degree notation: degree 1..7 of B major at the given octave, octave 0 starting on B3 (59).
// A degree outside 1..7 is middle C (60); results are clamped to the MIDI range 0..127.
int32_t N(int32_t degree, int32_t octave);

// The note one semitone above N(degree, octave), unclamped: 1..128, or 61 for a bad degree.
int32_t Ns(int32_t degree, int32_t octave);

// The built-in tune: 166 steps in playing order, built once before main and never changed.
extern const std::vector<TuneStep> pianoEvents;
