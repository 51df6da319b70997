#pragma once

// Dropouts in a recording, from its loudness in 10 ms frames: a frame 55 dB under the 200 ms
// around it (the frame itself left out). An audio output that misses its turn leaves silence,
// which starts and ends that abruptly; music's own decays, with its reverb, never fall so far
// so fast.

#include <cstddef>
#include <vector>

// The frames, from `from` to before `to`, that are dropouts.
std::vector<std::size_t> Dropouts(const std::vector<double>& envelope, std::size_t from,
                                  std::size_t to);
