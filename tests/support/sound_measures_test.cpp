// The measures the sound tests take of a recording, on sounds made here whose answer is known.

#include "tests/support/sound_measures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Interleaved stereo of `seconds`, silent but for a 2 ms burst every `periodMs`: samples that
// alternate in sign, as loud an attack as a recording has, then silence again.
std::vector<int16_t> Clicks(unsigned int rate, double periodMs, double seconds) {
  std::vector<int16_t> stereo(2 * static_cast<std::size_t>(seconds * rate), 0);
  const auto burst = static_cast<std::size_t>(rate / 500);
  for (double at = 100; at + periodMs < seconds * 1000; at += periodMs) {
    const auto start = static_cast<std::size_t>(at * rate / 1000);
    for (std::size_t i = 0; i < burst; ++i) {
      const auto sample = static_cast<int16_t>(i % 2 == 0 ? 12000 : -12000);
      stereo[2 * (start + i)] = sample;
      stereo[2 * (start + i) + 1] = sample;
    }
  }
  return stereo;
}

TEST(OnsetPulseTest, FindsThePeriodOfTheClicksFromEitherKindOfSamples) {
  const struct {
    unsigned int rate;
    double periodMs;
  } cases[] = {{44100, 284}, {44100, 230}, {44100, 340}, {48000, 284}, {48000, 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, clicks every " + std::to_string(c.periodMs));
    const std::vector<int16_t> stereo = Clicks(c.rate, c.periodMs, 8);
    // The host's recordings are 16-bit, the test machine's float.
    for (const OnsetStrength& onset :
         {OnsetStrengthOf(Mono(stereo), c.rate), OnsetStrengthOf(Mono(AsFloat(stereo)), c.rate)}) {
      EXPECT_NEAR(onset.frameMs, 5.0, 0.02);
      const std::optional<Peak> pulse = Highest(AutocorrelationPeaks(onset, 1.5 * 142, 2.5 * 142));
      ASSERT_TRUE(pulse.has_value());
      EXPECT_GT(pulse->height, 0);
      EXPECT_NEAR(pulse->lagMs, c.periodMs, onset.frameMs);
      EXPECT_DOUBLE_EQ(pulse->lagMs, static_cast<double>(pulse->lag) * onset.frameMs);
    }
  }
}

TEST(OnsetPulseTest, SilenceHasNoPulse) {
  const std::vector<int16_t> silence(2 * 44100 * 4, 0);
  const std::optional<Peak> pulse =
      Highest(AutocorrelationPeaks(OnsetStrengthOf(Mono(silence), 44100), 1.5 * 142, 2.5 * 142));
  EXPECT_FALSE(pulse && pulse->height > 0);
}

TEST(EnvelopeTest, ASteadyToneKeepsItsLevelFrameByFrameAndInDecibels) {
  constexpr unsigned int RATE = 48000;
  // A square wave of amplitude 0.5 (a quarter of full scale's power) for one second and 5 ms.
  std::vector<float> stereo;
  for (std::size_t i = 0; i < RATE + RATE / 200; ++i) {
    const float sample = (i / 24) % 2 == 0 ? 0.5F : -0.5F;
    stereo.push_back(sample);
    stereo.push_back(sample);
  }
  const std::vector<double> envelope = Envelope(stereo, RATE);
  ASSERT_EQ(envelope.size(), 100U) << "whole 10 ms frames only";
  for (const double level : envelope) {
    EXPECT_DOUBLE_EQ(level, 0.5);
  }
  EXPECT_DOUBLE_EQ(RootMeanSquare(envelope, 40, 1000), 0.5) << "to the end, not past it";
  EXPECT_EQ(RootMeanSquare(envelope, 100, 1000), 0);
  EXPECT_NEAR(Decibels(RootMeanSquare(envelope, 0, 100)), -6.02, 0.01);
  EXPECT_EQ(Decibels(0), -200);
}

TEST(CorrelationTest, OneForTheSameShapeMinusOneForItsMirrorAndZeroWhenFlat) {
  const std::vector<double> shape = {0.1, 0.4, 0.2, 0.9, 0.3, 0.7};
  std::vector<double> louder;  // the same shape, twice as loud and shifted by one value
  std::vector<double> mirrored;
  louder.push_back(0);
  for (const double value : shape) {
    louder.push_back(2 * value + 0.1);
    mirrored.push_back(1 - value);
  }
  const std::vector<double> flat(shape.size(), 0.3);
  EXPECT_NEAR(Correlation(shape, 0, louder, 1, shape.size()), 1.0, 1e-12);
  EXPECT_NEAR(Correlation(shape, 0, mirrored, 0, shape.size()), -1.0, 1e-12);
  EXPECT_EQ(Correlation(shape, 0, flat, 0, shape.size()), 0);
  EXPECT_LT(Correlation(shape, 0, louder, 0, shape.size() - 1), 0.9) << "out of step";
}

}  // namespace
