/*
 * Measures integrated loudness and true peak with libebur128, and works out and applies the gain
 * that brings audio to a target. MeasureLoudness takes a whole recording at once and spreads the
 * peak work over threads; LoudnessMeter takes it in pieces through Add and gives the figures in
 * Result. Either measurement can go to NormalizingGainDb, whose answer ApplyGainDb multiplies into
 * the samples. A failed measurement comes back as nothing rather than as a partial figure.
 */
#include "synth/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct MeterDeleter {
  void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

// Frames handed to a meter at a time when one channel is picked out of the interleaved samples.
constexpr size_t PEAK_BLOCK_FRAMES = 16384;

// The true peak of one channel as a linear amplitude, or nothing when the meter fails.
std::optional<double> ChannelTruePeak(std::span<const float> interleaved, size_t channels,
                                      size_t channel, size_t frames, int sampleRate) {
  Meter meter(ebur128_init(1, static_cast<unsigned long>(sampleRate), EBUR128_MODE_TRUE_PEAK));
  if (!meter) {
    return std::nullopt;
  }
  std::vector<float> mono(std::min(frames, PEAK_BLOCK_FRAMES));
  // The last block may be short: 40000 frames go in as 16384, 16384 and 7232. With no frames the
  // buffer is empty and the loop never runs.
  for (size_t start = 0; start < frames; start += mono.size()) {
    const size_t count = std::min(mono.size(), frames - start);
    for (size_t i = 0; i < count; ++i) {
      mono[i] = interleaved[(start + i) * channels + channel];
    }
    if (ebur128_add_frames_float(meter.get(), mono.data(), count) != EBUR128_SUCCESS) {
      return std::nullopt;
    }
  }
  double peak = 0;
  if (ebur128_true_peak(meter.get(), 0, &peak) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  return peak;
}

// Full scale, 1.0, is 0 dB and 0.5 is about -6 dB. Zero becomes minus infinity, which
// NormalizingGainDb recognises as silence.
double AmplitudeToDb(double amplitude) {
  return amplitude > 0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

}  // namespace

std::optional<Loudness> MeasureLoudness(std::span<const float> interleaved, int channels,
                                        int sampleRate) {
  if (channels <= 0 || sampleRate <= 0) {
    return std::nullopt;
  }
  const auto count = static_cast<size_t>(channels);
  // Rounds down, so samples that do not fill a last frame are ignored: 5 samples in 2 channels are
  // 2 frames.
  const size_t frames = interleaved.size() / count;
  // The true peak, four times oversampled, costs most; each channel's is found by a meter of its
  // own on a thread of its own, while the loudness of all channels together is measured here.
  std::vector<std::optional<double>> peaks(count);
  std::vector<std::thread> peakMeters;
  for (size_t channel = 0; channel < count; ++channel) {
    // The channel is captured by value because the loop changes it; the rest is shared by
    // reference. The peaks vector already has its full size, so each thread writes only its own
    // element and needs no lock.
    peakMeters.emplace_back([&, channel] {
      peaks[channel] = ChannelTruePeak(interleaved, count, channel, frames, sampleRate);
    });
  }
  std::optional<double> integrated;
  Meter meter(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRate),
                           EBUR128_MODE_I));
  double global = 0;
  if (meter &&
      (frames == 0 ||
       ebur128_add_frames_float(meter.get(), interleaved.data(), frames) == EBUR128_SUCCESS) &&
      ebur128_loudness_global(meter.get(), &global) == EBUR128_SUCCESS) {
    integrated = global;
  }
  // Joined before any of the returns below: the threads use this function's locals, and destroying
  // a thread that is still joinable terminates the program.
  for (std::thread& peakMeter : peakMeters) {
    peakMeter.join();
  }
  if (!integrated) {
    return std::nullopt;
  }
  // The loudest channel decides, and one channel without a peak voids the whole result.
  double highest = 0;
  for (const std::optional<double>& peak : peaks) {
    if (!peak) {
      return std::nullopt;
    }
    highest = std::max(highest, *peak);
  }
  return Loudness{*integrated, AmplitudeToDb(highest)};
}

struct LoudnessMeter::State {
  Meter meter;
  unsigned channels = 0;
  bool failed = false;
};

LoudnessMeter::LoudnessMeter(int channels, int sampleRate) : state_(std::make_unique<State>()) {
  if (channels > 0 && sampleRate > 0) {
    state_->channels = static_cast<unsigned>(channels);
    state_->meter.reset(ebur128_init(state_->channels, static_cast<unsigned long>(sampleRate),
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
  }
  // Bad arguments leave the meter null, so they end up here together with a failed init. The other
  // methods test this flag before they use the meter or divide by the channel count, which may
  // still be 0.
  state_->failed = !state_->meter;
}

// Defaulted here, where State is a complete type, as destroying it requires.
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;

// A failure sticks: later calls add nothing and give false, and Result gives nothing. An empty
// span changes nothing.
bool LoudnessMeter::Add(std::span<const float> interleaved) {
  const size_t frames = state_->failed ? 0 : interleaved.size() / state_->channels;
  if (frames > 0 && ebur128_add_frames_float(state_->meter.get(), interleaved.data(), frames) !=
                        EBUR128_SUCCESS) {
    state_->failed = true;
  }
  return !state_->failed;
}

std::optional<Loudness> LoudnessMeter::Result() const {
  if (state_->failed) {
    return std::nullopt;
  }
  Loudness loudness{};
  if (ebur128_loudness_global(state_->meter.get(), &loudness.integratedLufs) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  double highest = 0;
  for (unsigned channel = 0; channel < state_->channels; ++channel) {
    double peak = 0;
    if (ebur128_true_peak(state_->meter.get(), channel, &peak) != EBUR128_SUCCESS) {
      return std::nullopt;
    }
    highest = std::max(highest, peak);
  }
  loudness.truePeakDbtp = AmplitudeToDb(highest);
  return loudness;
}

// The smaller of two gains, so the peak ceiling wins over the loudness target. At -20 LUFS with a
// -3 dBTP peak, a target of -14 asks for 6 dB but a ceiling of -1 allows 2, so 2 is returned.
// Silence measures as minus infinity and gets no gain.
double NormalizingGainDb(const Loudness& measured, double targetLufs, double truePeakCeilingDbtp) {
  if (!std::isfinite(measured.integratedLufs) || !std::isfinite(measured.truePeakDbtp)) {
    return 0.0;
  }
  return std::min(targetLufs - measured.integratedLufs,
                  truePeakCeilingDbtp - measured.truePeakDbtp);
}

void ApplyGainDb(std::span<float> samples, double gainDb) {
  // Decibels of amplitude, the inverse of AmplitudeToDb: -20 dB multiplies by 0.1, and 0 dB leaves
  // the samples as they are.
  const auto factor = static_cast<float>(std::pow(10.0, gainDb / 20.0));
  for (float& sample : samples) {
    sample *= factor;
  }
}
