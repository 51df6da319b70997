#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>

// Loudness of a recording as a broadcast meter reads it (ITU-R BS.1770 / EBU R 128, measured by
// libebur128), and the gain that brings it to a target level.

struct Loudness {
  double integratedLufs;  // -infinity for silence (nothing above the meter's gate)
  double truePeakDbtp;    // the highest true peak over all channels; -infinity for digital silence
};

// The integrated loudness and true peak of `interleaved` samples (`channels` per frame, the
// first two taken as left and right) at `sampleRate`. Nothing when the meter cannot measure that
// shape of audio (no channels, an unsupported rate, no memory). The loudness is metered on a
// helper thread while the calling thread finds the true peak, which it measures only in the
// pieces of the recording loud enough to hold it: the same reading as a meter fed everything.
std::optional<Loudness> MeasureLoudness(std::span<const float> interleaved, int channels,
                                        int sampleRate);

// The loudness of audio taken piece by piece as it is made, on one thread at a time: what
// MeasureLoudness reads for all the pieces together. It keeps nothing of the audio itself, only
// where it is loud, so the true peak is read from the audio handed back whole.
class LoudnessMeter {
 public:
  LoudnessMeter(int channels, int sampleRate);
  ~LoudnessMeter();
  LoudnessMeter(LoudnessMeter&&) noexcept;
  LoudnessMeter& operator=(LoudnessMeter&&) noexcept;

  // Adds whole frames of `interleaved` samples. False once the meter has failed (or could not be
  // made for this shape of audio); it then reads nothing.
  bool Add(std::span<const float> interleaved);
  // The integrated loudness of everything added so far, in LUFS.
  std::optional<double> IntegratedLufs() const;
  // The true peak in dBTP of `added`, which must be everything added, in the same order (nothing
  // otherwise), or `floorDbtp` if that is higher: only the pieces that could hold a peak above the
  // floor are metered, for when no lower peak would change anything.
  std::optional<double> TruePeakDbtp(
      std::span<const float> added,
      double floorDbtp = -std::numeric_limits<double>::infinity()) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The highest true peak over all channels of `interleaved`, in dBTP, as MeasureLoudness reads it
// (-infinity for digital silence). Nothing when the meter cannot measure that shape of audio.
std::optional<double> TruePeakDbtp(std::span<const float> interleaved, int channels,
                                   int sampleRate);

// The gain in dB that brings `measured` to `targetLufs` without its true peak going above
// `truePeakCeilingDbtp`: min(target - integrated, ceiling - true peak). 0 dB for silence, which
// no gain makes louder.
double NormalizingGainDb(const Loudness& measured, double targetLufs, double truePeakCeilingDbtp);

// The factor a gain in dB multiplies samples by.
float GainFactor(double gainDb);

// Multiplies every sample by the gain given in dB.
void ApplyGainDb(std::span<float> samples, double gainDb);
