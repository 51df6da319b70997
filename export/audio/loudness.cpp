/*
 * Meters interleaved float audio with libebur128 and turns the reading into a single gain for the
 * samples. Blocks go through Add in playing order, and Reading reports on all of them. A failure
 * at construction or in Add is kept in the shared State, so later blocks are refused and no
 * reading is given. MeasureLoudness takes that path once over a finished buffer; its result feeds
 * NormalizingGainDb, whose decibels ApplyGainDb applies in place.
 */
#include "export/audio/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

struct MeterDeleter {
  void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

double AmplitudeToDb(double amplitude) {
  return amplitude > 0 ? 20 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace

struct LoudnessMeter::State {
  std::unique_ptr<ebur128_state, MeterDeleter> meter;
  unsigned channels = 0;
  // True until a meter has been made, so the constructor's early return leaves an object that
  // refuses audio.
  bool failed = true;
};

LoudnessMeter::LoudnessMeter(int channels, int sampleRate) : state_(std::make_unique<State>()) {
  if (channels <= 0 || sampleRate <= 0) {
    return;
  }
  state_->channels = static_cast<unsigned>(channels);
  state_->meter.reset(ebur128_init(state_->channels, static_cast<unsigned long>(sampleRate),
                                   EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
  state_->failed = !state_->meter;
}

LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;

bool LoudnessMeter::Add(std::span<const float> interleaved) {
  State& state = *state_;
  // The failed test also guards the division, since a meter refused for its shape has zero
  // channels. Samples short of a whole frame are dropped: 5 stereo samples count as 2 frames.
  const size_t frames = state.failed ? 0 : interleaved.size() / state.channels;
  if (frames > 0) {
    state.failed =
        ebur128_add_frames_float(state.meter.get(), interleaved.data(), frames) != EBUR128_SUCCESS;
  }
  return !state.failed;
}

std::optional<Loudness> LoudnessMeter::Reading() const {
  const State& state = *state_;
  double lufs = 0;
  if (state.failed || ebur128_loudness_global(state.meter.get(), &lufs) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  double highest = 0;
  for (unsigned channel = 0; channel < state.channels; ++channel) {
    double peak = 0;
    if (ebur128_true_peak(state.meter.get(), channel, &peak) != EBUR128_SUCCESS) {
      return std::nullopt;
    }
    // Peaks are compared as linear amplitudes and converted once at the end; an amplitude of 0.5
    // reads about -6.02 dB.
    highest = std::max(highest, peak);
  }
  return Loudness{lufs, AmplitudeToDb(highest)};
}

std::optional<Loudness> MeasureLoudness(std::span<const float> interleaved, int channels,
                                        int sampleRate) {
  LoudnessMeter meter(channels, sampleRate);
  if (!meter.Add(interleaved)) {
    return std::nullopt;
  }
  return meter.Reading();
}

double NormalizingGainDb(const Loudness& measured, double targetLufs, double truePeakCeilingDbtp) {
  // An infinite reading would otherwise give an infinite gain.
  if (!std::isfinite(measured.integratedLufs) || !std::isfinite(measured.truePeakDbtp)) {
    return 0.0;
  }
  // With -20 LUFS and a -3 dBTP peak, a target of -14 and a ceiling of -1 allow 6 dB and 2 dB, so
  // the gain is 2 dB.
  return std::min(targetLufs - measured.integratedLufs,
                  truePeakCeilingDbtp - measured.truePeakDbtp);
}

float GainFactor(double gainDb) {
  return static_cast<float>(std::pow(10.0, gainDb / 20.0));
}

void ApplyGainDb(std::span<float> samples, double gainDb) {
  const float factor = GainFactor(gainDb);
  for (float& sample : samples) {
    sample *= factor;
  }
}
