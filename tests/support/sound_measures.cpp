/*
 * Turns raw recordings or float renders into numbers that tests can compare. One path goes from
 * stereo to an envelope, whose levels and correlation are then taken. The other goes from mono to
 * onset strength, then to the peaks of its autocorrelation, of which the highest gives the pulse.
 * The functions share no state, and each works in whole frames, leaving out a partial one at the
 * end.
 */
#include "tests/support/sound_measures.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tests/support/child_process.h"

std::vector<int16_t> ReadSamples(const std::string& path) {
  const std::string bytes = ReadFile(path);
  // Only whole stereo frames of 4 bytes count: 10 bytes give 4 samples, and the last 2 bytes are
  // dropped.
  std::vector<int16_t> samples(bytes.size() / 4 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
    // signed, which would spoil the high byte in the OR.
    const auto low = static_cast<uint8_t>(bytes[2 * i]);
    const auto high = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
  }
  return samples;
}

std::vector<float> AsFloat(const std::vector<int16_t>& samples) {
  std::vector<float> floats(samples.size());
  std::transform(samples.begin(), samples.end(), floats.begin(),
                 [](int16_t sample) { return static_cast<float>(sample) / 32768.0F; });
  return floats;
}

std::vector<int16_t> Mono(const std::vector<int16_t>& stereo) {
  std::vector<int16_t> mono(stereo.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    // The sum is made in int, so two loud samples cannot overflow; the division rounds toward
    // zero.
    mono[i] = static_cast<int16_t>((stereo[2 * i] + stereo[2 * i + 1]) / 2);
  }
  return mono;
}

std::vector<double> Mono(const std::vector<float>& stereo) {
  std::vector<double> mono(stereo.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2.0;
  }
  return mono;
}

std::vector<double> Envelope(const std::vector<float>& stereo, unsigned int rate) {
  const std::size_t frame = EnvelopeFrame(rate);
  std::vector<double> envelope;
  // `start` counts stereo frames, hence the factor 2 on indexes. At 48000 Hz a frame is 480 pairs,
  // or 960 values.
  for (std::size_t start = 0; 2 * (start + frame) <= stereo.size(); start += frame) {
    double sum = 0;
    for (std::size_t i = 2 * start; i < 2 * (start + frame); ++i) {
      sum += static_cast<double>(stereo[i]) * stereo[i];
    }
    envelope.push_back(std::sqrt(sum / static_cast<double>(2 * frame)));
  }
  return envelope;
}

double RootMeanSquare(const std::vector<double>& envelope, std::size_t from, std::size_t to) {
  double sum = 0;
  // Clamped before the division too, so the mean is over frames really summed: 40 to 1000 of 100
  // frames averages 60. A range starting at or past the end gives 0.
  to = std::min(to, envelope.size());
  for (std::size_t k = from; k < to; ++k) {
    sum += envelope[k] * envelope[k];
  }
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

double RootMeanSquare(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (const int16_t sample : samples) {
    sum += static_cast<double>(sample) * sample;
  }
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

double Decibels(double level) {
  // The floor of 1e-10 is what makes silence 20 * -10 = -200.
  return 20 * std::log10(std::max(level, 1e-10));
}

double Correlation(const std::vector<double>& a, std::size_t aFrom, const std::vector<double>& b,
                   std::size_t bFrom, std::size_t length) {
  double meanA = 0, meanB = 0;
  for (std::size_t k = 0; k < length; ++k) {
    meanA += a[aFrom + k];
    meanB += b[bFrom + k];
  }
  meanA /= static_cast<double>(length);
  meanB /= static_cast<double>(length);
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t k = 0; k < length; ++k) {
    const double da = a[aFrom + k] - meanA;
    const double db = b[bFrom + k] - meanB;
    ab += da * db;
    aa += da * da;
    bb += db * db;
  }
  // The test for zero variance avoids dividing by zero, and also yields 0 for a `length` of 0. The
  // caller keeps both ranges inside their vectors.
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

OnsetStrength OnsetStrengthOf(const std::vector<double>& mono, unsigned int rate) {
  const std::size_t frame = rate / 200;
  std::vector<double> loudness;
  // Starts at 1 because each difference needs the sample before it.
  for (std::size_t start = 1; start + frame <= mono.size(); start += frame) {
    double sum = 0;
    for (std::size_t i = start; i < start + frame; ++i) {
      const double difference = mono[i] - mono[i - 1];
      sum += difference * difference;
    }
    loudness.push_back(std::sqrt(sum / static_cast<double>(frame)));
  }
  // The frame length is worked out from the truncated sample count: at 44100 Hz, 220 samples are
  // about 4.989 ms, not 5. Lags turned into milliseconds would drift if 5 were assumed.
  OnsetStrength onset{std::vector<double>(loudness.size(), 0.0),
                      1000.0 * static_cast<double>(frame) / rate};
  // Only rises are kept, falls become 0; the first value stays 0, having nothing before it.
  for (std::size_t k = 1; k < loudness.size(); ++k) {
    onset.values[k] = std::max(0.0, loudness[k] - loudness[k - 1]);
  }
  return onset;
}

OnsetStrength OnsetStrengthOf(const std::vector<int16_t>& mono, unsigned int rate) {
  return OnsetStrengthOf(std::vector<double>(mono.begin(), mono.end()), rate);
}

std::vector<Peak> AutocorrelationPeaks(const OnsetStrength& onset, double fromMs, double toMs) {
  const std::vector<double>& values = onset.values;
  if (values.empty()) {
    return {};
  }
  const double mean =
      std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  // The sum is not divided by its number of terms, so longer lags, with fewer products, tend to
  // come out lower.
  const auto correlation = [&](std::size_t lag) {
    double sum = 0;
    for (std::size_t k = 0; k + lag < values.size(); ++k) {
      sum += (values[k] - mean) * (values[k + lag] - mean);
    }
    return sum;
  };
  const auto firstLag = static_cast<std::size_t>(fromMs / onset.frameMs);
  const auto lastLag = std::min(static_cast<std::size_t>(toMs / onset.frameMs), values.size() - 2);
  std::vector<Peak> peaks;
  // Lag 0 is the signal against itself, and the look at `lag - 1` below would wrap around from it.
  for (std::size_t lag = std::max<std::size_t>(firstLag, 1); lag <= lastLag; ++lag) {
    const double here = correlation(lag);
    // The strict comparison on one side reports a plateau once, at its last lag, and finds no peak
    // in silence, where every sum is 0.
    if (here >= correlation(lag - 1) && here > correlation(lag + 1)) {
      peaks.push_back({lag, static_cast<double>(lag) * onset.frameMs, here});
    }
  }
  return peaks;
}

std::optional<Peak> Highest(const std::vector<Peak>& peaks) {
  const auto highest = std::max_element(
      peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.height < b.height; });
  return highest == peaks.end() ? std::nullopt : std::optional<Peak>(*highest);
}
