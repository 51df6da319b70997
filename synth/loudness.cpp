#include "synth/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

struct MeterDeleter {
  void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

double AmplitudeToDb(double amplitude) {
  return amplitude > 0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace

std::optional<Loudness> MeasureLoudness(std::span<const float> interleaved, int channels,
                                        int sampleRate) {
  if (channels <= 0 || sampleRate <= 0) {
    return std::nullopt;
  }
  std::unique_ptr<ebur128_state, MeterDeleter> meter(
      ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRate),
                   EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
  if (!meter) {
    return std::nullopt;
  }
  const size_t frames = interleaved.size() / static_cast<size_t>(channels);
  if (frames > 0 &&
      ebur128_add_frames_float(meter.get(), interleaved.data(), frames) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  Loudness loudness{};
  if (ebur128_loudness_global(meter.get(), &loudness.integratedLufs) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  double highest = 0;
  for (int channel = 0; channel < channels; ++channel) {
    double peak = 0;
    if (ebur128_true_peak(meter.get(), static_cast<unsigned>(channel), &peak) != EBUR128_SUCCESS) {
      return std::nullopt;
    }
    highest = std::max(highest, peak);
  }
  loudness.truePeakDbtp = AmplitudeToDb(highest);
  return loudness;
}

double NormalizingGainDb(const Loudness& measured, double targetLufs, double truePeakCeilingDbtp) {
  if (!std::isfinite(measured.integratedLufs) || !std::isfinite(measured.truePeakDbtp)) {
    return 0.0;
  }
  return std::min(targetLufs - measured.integratedLufs,
                  truePeakCeilingDbtp - measured.truePeakDbtp);
}

void ApplyGainDb(std::span<float> samples, double gainDb) {
  const auto factor = static_cast<float>(std::pow(10.0, gainDb / 20.0));
  for (float& sample : samples) {
    sample *= factor;
  }
}
