#pragma once

// A platform for the timing benchmark: the MIDI calls succeed and play nothing, and every short
// message is stamped with the monotonic clock as it arrives. Sleep is the real one.

#include <cstdint>
#include <vector>

struct StampedMessage {
  int64_t nanoseconds;  // CLOCK_MONOTONIC
  uint32_t message;
};

// Room for `count` messages, so that stamping allocates nothing while the player runs.
void ReserveStamps(std::size_t count);
const std::vector<StampedMessage>& Stamps();
