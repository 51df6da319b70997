#pragma once

// The tune a fuzz target reads from its bytes. Every input is some tune: each step's fields are
// read from the bytes, mostly in the range a tune uses, sometimes as any 32-bit value, so that
// rests, odd pitches, zero and negative durations and tunes too long for the clock all occur.
// The tune and score targets read it alike, so their seeds serve each other.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "tune/tune.h"

inline int32_t Field(FuzzedDataProvider& data, int32_t low, int32_t high) {
  if (data.ConsumeBool()) {
    return data.ConsumeIntegral<int32_t>();
  }
  return data.ConsumeIntegralInRange<int32_t>(low, high);
}

// A duration as Field gives it, but any 32-bit value only one time in sixteen: a long tune just
// inside the clock arranges millions of notes and takes seconds, and the search would spend
// nearly all its time on them.
inline int32_t Duration(FuzzedDataProvider& data) {
  if (data.ConsumeIntegralInRange<uint8_t>(0, 15) == 0) {
    return data.ConsumeIntegral<int32_t>();
  }
  return data.ConsumeIntegralInRange<int32_t>(0, 40);
}

inline std::vector<TuneStep> TuneFrom(FuzzedDataProvider& data) {
  std::vector<TuneStep> tune;
  while (data.remaining_bytes() > 0) {
    TuneStep step{};
    step.melody = Field(data, -1, 130);
    step.harmony = Field(data, -1, 130);
    step.bass = Field(data, -1, 130);
    step.duration = Duration(data);
    tune.push_back(step);
  }
  return tune;
}
