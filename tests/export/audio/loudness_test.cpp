// The loudness meter on signals whose loudness is known: a stereo 1 kHz sine reads as loud in
// LUFS as its peak level in dBFS (the meter's reference tone), and a tone at a quarter of the
// sample rate, sampled between its crests, shows a true peak above its sample peak.
#include "export/audio/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "tests/export/audio/whole_true_peak.h"

namespace {

std::vector<float> StereoSine(double frequency, double peakDbfs, double seconds, int sampleRate,
                              double phase = 0) {
  const double amplitude = std::pow(10.0, peakDbfs / 20.0);
  const auto frames = static_cast<size_t>(seconds * sampleRate);
  std::vector<float> samples(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    const auto value =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t + phase));
    samples[2 * i] = value;
    samples[2 * i + 1] = value;
  }
  return samples;
}

struct ToneCase {
  double peakDbfs;
  int sampleRate;
};

class ReferenceTone : public testing::TestWithParam<ToneCase> {};

TEST_P(ReferenceTone, ReadsAsItsLevel) {
  const ToneCase tone = GetParam();
  const auto loudness =
      MeasureLoudness(StereoSine(1000, tone.peakDbfs, 20, tone.sampleRate), 2, tone.sampleRate);
  ASSERT_TRUE(loudness);
  EXPECT_NEAR(loudness->integratedLufs, tone.peakDbfs, 0.1);
  EXPECT_NEAR(loudness->truePeakDbtp, tone.peakDbfs, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Levels, ReferenceTone,
                         testing::Values(ToneCase{-23, 48000}, ToneCase{-33, 48000},
                                         ToneCase{-23, 44100}, ToneCase{-6, 44100}));

TEST(Loudness, TruePeakFindsTheCrestBetweenSamples) {
  // Every sample is at +-0.707 (-3 dBFS), while the wave between them reaches full scale.
  const std::vector<float> tone = StereoSine(11025, 0, 5, 44100, std::numbers::pi / 4);
  float samplePeak = 0;
  for (const float sample : tone) {
    samplePeak = std::max(samplePeak, std::abs(sample));
  }
  ASSERT_NEAR(20 * std::log10(samplePeak), -3.01, 0.01);
  const auto loudness = MeasureLoudness(tone, 2, 44100);
  ASSERT_TRUE(loudness);
  EXPECT_GT(loudness->truePeakDbtp, -0.6);
}

TEST(Loudness, SilenceHasNoLevelAndGetsNoGain) {
  const std::vector<float> silence(44100 * 2 * 3, 0.0f);
  const auto loudness = MeasureLoudness(silence, 2, 44100);
  ASSERT_TRUE(loudness);
  EXPECT_TRUE(std::isinf(loudness->integratedLufs) && loudness->integratedLufs < 0);
  EXPECT_TRUE(std::isinf(loudness->truePeakDbtp) && loudness->truePeakDbtp < 0);
  EXPECT_EQ(NormalizingGainDb(*loudness, -16, -1), 0.0);
}

TEST(Loudness, RefusesAudioItCannotMeasure) {
  const std::vector<float> samples(100, 0.5f);
  EXPECT_FALSE(MeasureLoudness(samples, 0, 44100));
  EXPECT_FALSE(MeasureLoudness(samples, 2, 0));
}

struct GainCase {
  Loudness measured;
  double expectedDb;
};

class Gain : public testing::TestWithParam<GainCase> {};

TEST_P(Gain, IsTheSmallerOfLoudnessAndPeakRoom) {
  EXPECT_DOUBLE_EQ(NormalizingGainDb(GetParam().measured, -16, -1), GetParam().expectedDb);
}

INSTANTIATE_TEST_SUITE_P(
    TargetMinus16CeilingMinus1, Gain,
    testing::Values(GainCase{{-24.5, -12}, 8.5},   // quiet with room: up to the target
                    GainCase{{-20, -2}, 1},        // the peak stops it short of the target
                    GainCase{{-10, -0.5}, -6},     // too loud: down to the target
                    GainCase{{-14, 1.5}, -2.5}));  // too loud and clipping: the peak decides

TEST(Loudness, GainAppliedBringsTheToneToTheTarget) {
  std::vector<float> tone = StereoSine(1000, -30, 10, 44100);
  const auto before = MeasureLoudness(tone, 2, 44100);
  ASSERT_TRUE(before);
  ApplyGainDb(tone, NormalizingGainDb(*before, -16, -1));
  const auto after = MeasureLoudness(tone, 2, 44100);
  ASSERT_TRUE(after);
  EXPECT_NEAR(after->integratedLufs, -16, 0.05);
  EXPECT_LE(after->truePeakDbtp, -1);
}

TEST(LoudnessMeter, PieceByPieceReadsAsTheWhole) {
  std::vector<float> tone = StereoSine(1000, -20, 6, 44100);
  // A louder second half, so that the gating and the peak both have something to find.
  for (size_t i = tone.size() / 2; i < tone.size(); ++i) {
    tone[i] *= 2.5f;
  }
  const auto whole = MeasureLoudness(tone, 2, 44100);
  ASSERT_TRUE(whole);
  LoudnessMeter meter(2, 44100);
  const std::span<const float> all(tone);
  for (size_t start = 0; start < all.size(); start += 2 * 1000) {
    ASSERT_TRUE(meter.Add(all.subspan(start, std::min<size_t>(2 * 1000, all.size() - start))));
  }
  const auto pieces = meter.Reading();
  ASSERT_TRUE(pieces);
  EXPECT_DOUBLE_EQ(pieces->integratedLufs, whole->integratedLufs);
  EXPECT_DOUBLE_EQ(pieces->truePeakDbtp, whole->truePeakDbtp);
  EXPECT_NEAR(pieces->truePeakDbtp, -20 + 20 * std::log10(2.5), 0.2);
}

// Signals whose true peak lies between samples, among noise of nearly the same sample peak, or in
// the first or last frames: the meter of both channels, whole or fed in pieces, reads what one
// libebur128 meter per channel fed everything reads.
TEST(Loudness, TruePeakIsTheWholeMetersReading) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<std::pair<const char*, std::vector<float>>> signals;
  {
    std::vector<float> tone = StereoSine(11025, -6, 4, 44100, std::numbers::pi / 4);
    for (float& sample : tone) {
      sample += noise(random) * 0.2f;
    }
    signals.emplace_back("quarter-rate tone in noise", tone);
  }
  {
    // Noise with the same sample peak all through, and a crest between two samples at a piece
    // edge in the right channel: +0.5, +0.5 sampled from a wave that peaks above both.
    std::vector<float> noisy(44100 * 2 * 3);
    for (float& sample : noisy) {
      sample = std::clamp(noise(random), -0.45f, 0.45f);
    }
    for (size_t frame = 256 * 40 - 3; frame < 256 * 40 + 3; ++frame) {
      noisy[2 * frame + 1] = (frame % 2 == 0 ? 0.5f : -0.5f) * (frame < 256 * 40 ? 1 : -1);
    }
    signals.emplace_back("alternating burst at a piece edge", noisy);
  }
  {
    std::vector<float> start(44100 * 2, 0.0f);
    start[0] = 0.7f;
    start[2] = -0.7f;
    start[5] = 0.6f;
    signals.emplace_back("crest in the first frames", start);
  }
  {
    // A crest between the last two frames of a piece, read only as the silent piece after it
    // comes in: the interpolator lags by some frames.
    std::vector<float> edge(44100 * 2, 0.0f);
    edge[2 * (128 * 50 - 2)] = 0.6f;
    edge[2 * (128 * 50 - 1)] = 0.6f;
    signals.emplace_back("crest at the end of a piece, silence after", edge);
  }
  for (const int rate : {44100, 48000, 96000}) {
    for (const auto& [name, samples] : signals) {
      const double reference = WholeTruePeakDbtp(samples, rate);
      const auto loudness = MeasureLoudness(samples, 2, rate);
      ASSERT_TRUE(loudness) << name;
      EXPECT_NEAR(loudness->truePeakDbtp, reference, 1e-6) << name << " at " << rate << " Hz";
      // Metered as it comes, in pieces that do not line up with the meter's own.
      LoudnessMeter meter(2, rate);
      const std::span<const float> all(samples);
      for (size_t start = 0; start < all.size(); start += 2 * 1001) {
        ASSERT_TRUE(meter.Add(all.subspan(start, std::min<size_t>(2 * 1001, all.size() - start))));
      }
      const auto streamed = meter.Reading();
      ASSERT_TRUE(streamed) << name;
      EXPECT_NEAR(streamed->truePeakDbtp, reference, 1e-6)
          << name << " streamed at " << rate << " Hz";
    }
  }
}

TEST(LoudnessMeter, ThatCannotMeasureReadsNothing) {
  for (const auto& [channels, rate] :
       {std::pair{0, 44100}, std::pair{2, 0}, std::pair{-1, 48000}}) {
    LoudnessMeter meter(channels, rate);
    EXPECT_FALSE(meter.Add(std::vector<float>(10, 0.5f))) << channels << ", " << rate;
    EXPECT_FALSE(meter.Reading()) << channels << ", " << rate;
    EXPECT_FALSE(MeasureLoudness(std::vector<float>(10, 0.5f), channels, rate));
  }
}

TEST(Loudness, GainInDecibelsScalesAmplitude) {
  std::vector<float> samples = {1.0f, -0.5f, 0.25f};
  ApplyGainDb(samples, -20 * std::log10(2.0));
  EXPECT_FLOAT_EQ(samples[0], 0.5f);
  EXPECT_FLOAT_EQ(samples[1], -0.25f);
  EXPECT_FLOAT_EQ(samples[2], 0.125f);
}

}  // namespace
