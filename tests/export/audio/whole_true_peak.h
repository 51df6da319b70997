#pragma once

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// The reference for the loudness meter's true peak: the true peak of interleaved stereo as one
// libebur128 meter per channel reads it when fed every sample.
inline double WholeTruePeakDbtp(const std::vector<float>& interleaved, int sampleRate) {
  double highest = 0;
  for (size_t channel = 0; channel < 2; ++channel) {
    ebur128_state* meter =
        ebur128_init(1, static_cast<unsigned long>(sampleRate), EBUR128_MODE_TRUE_PEAK);
    std::vector<float> samples;
    for (size_t i = channel; i < interleaved.size(); i += 2) {
      samples.push_back(interleaved[i]);
    }
    double peak = 0;
    EXPECT_EQ(ebur128_add_frames_float(meter, samples.data(), samples.size()), EBUR128_SUCCESS);
    EXPECT_EQ(ebur128_true_peak(meter, 0, &peak), EBUR128_SUCCESS);
    ebur128_destroy(&meter);
    highest = std::max(highest, peak);
  }
  return 20 * std::log10(highest);
}
