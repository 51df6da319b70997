#pragma once

// What the sound tests measure in a recording or a render: its loudness frame by frame, levels
// in decibels, how closely two envelopes follow each other, and the onsets and the pulse they
// repeat at.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The recorders' raw files: little-endian signed 16-bit stereo, left and right interleaved.
std::vector<int16_t> ReadSamples(const std::string& path);
std::vector<float> AsFloat(const std::vector<int16_t>& samples);
// The average of each left and right pair.
std::vector<int16_t> Mono(const std::vector<int16_t>& stereo);
std::vector<double> Mono(const std::vector<float>& stereo);

// The envelope: the loudness (root mean square) of interleaved stereo in 10 ms frames.
constexpr std::size_t EnvelopeFrame(unsigned int rate) {
  return rate / 100;
}
std::vector<double> Envelope(const std::vector<float>& stereo, unsigned int rate);

// The root mean square of an envelope's frames from `from` to before `to` (or its end).
double RootMeanSquare(const std::vector<double>& envelope, std::size_t from, std::size_t to);
double RootMeanSquare(const std::vector<int16_t>& samples);
// A level or a ratio of levels; silence comes out at -200 dB, not minus infinity.
double Decibels(double level);

// The correlation coefficient of `length` values of `a` from `aFrom` and of `b` from `bFrom`;
// 0 where either is flat.
double Correlation(const std::vector<double>& a, std::size_t aFrom, const std::vector<double>& b,
                   std::size_t bFrom, std::size_t length);

// The onset strength of mono sound: the rise, frame to frame, of the loudness of the sample
// differences. Differencing brings out the attacks above the notes that only sustain, and the
// 5 ms frames absorb the few milliseconds by which the synthesizer's blocks move an onset.
struct OnsetStrength {
  std::vector<double> values;
  double frameMs;
};
OnsetStrength OnsetStrengthOf(const std::vector<double>& mono, unsigned int rate);
OnsetStrength OnsetStrengthOf(const std::vector<int16_t>& mono, unsigned int rate);

struct Peak {
  std::size_t lag;  // in onset frames
  double lagMs;
  double height;
};

// The local maxima of the autocorrelation of the onset strength (its mean removed) between two
// lags, shortest first.
std::vector<Peak> AutocorrelationPeaks(const OnsetStrength& onset, double fromMs, double toMs);
// The highest, the first of equals.
std::optional<Peak> Highest(const std::vector<Peak>& peaks);
