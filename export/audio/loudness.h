#pragma once

#include <memory>
#include <optional>
#include <span>

// Loudness of a recording as a broadcast meter reads it (ITU-R BS.1770 / EBU R 128, measured by
// libebur128), and the gain that brings it to a target level.

struct Loudness {
  double integratedLufs;  // -infinity for silence (nothing above the meter's gate)
  double truePeakDbtp;    // the highest true peak over all channels; -infinity for digital silence
};

// The loudness of audio taken piece by piece as it is made: libebur128's own integrated loudness
// and true peak of everything added, as one meter fed all of it reads them.
class LoudnessMeter {
 public:
  // `channels` interleaved per frame, the first two taken as left and right.
  LoudnessMeter(int channels, int sampleRate);
  ~LoudnessMeter();
  LoudnessMeter(LoudnessMeter&&) noexcept;
  LoudnessMeter& operator=(LoudnessMeter&&) noexcept;

  // Adds whole frames of `interleaved` samples. False once the meter has failed (or could not be
  // made for this shape of audio: no channels, an unsupported rate, no memory); it then reads
  // nothing.
  bool Add(std::span<const float> interleaved);
  // The reading of everything added so far, or nothing after a failure.
  std::optional<Loudness> Reading() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The reading of `interleaved` samples taken whole. Nothing when the meter cannot measure that
// shape of audio.
std::optional<Loudness> MeasureLoudness(std::span<const float> interleaved, int channels,
                                        int sampleRate);

// The gain in dB that brings `measured` to `targetLufs` without its true peak going above
// `truePeakCeilingDbtp`: min(target - integrated, ceiling - true peak). 0 dB for silence, which
// no gain makes louder.
double NormalizingGainDb(const Loudness& measured, double targetLufs, double truePeakCeilingDbtp);

// The factor a gain in dB multiplies samples by.
float GainFactor(double gainDb);

// Multiplies every sample by the gain given in dB.
void ApplyGainDb(std::span<float> samples, double gainDb);
