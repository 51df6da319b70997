#include "synth/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct MeterDeleter {
  void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

// Frames handed to a meter at a time when one channel is picked out of the interleaved samples.
constexpr size_t PEAK_BLOCK_FRAMES = 16384;

double AmplitudeToDb(double amplitude) {
  return amplitude > 0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

// One channel of `interleaved` into its own true-peak meter, by way of `scratch`.
bool AddChannel(ebur128_state* meter, std::vector<float>& scratch,
                std::span<const float> interleaved, size_t channels, size_t channel) {
  const size_t frames = interleaved.size() / channels;
  scratch.resize(std::min(frames, PEAK_BLOCK_FRAMES));
  for (size_t start = 0; start < frames; start += scratch.size()) {
    const size_t count = std::min(scratch.size(), frames - start);
    for (size_t i = 0; i < count; ++i) {
      scratch[i] = interleaved[(start + i) * channels + channel];
    }
    if (ebur128_add_frames_float(meter, scratch.data(), count) != EBUR128_SUCCESS) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The true peak, four times oversampled, costs most of the metering. So each channel has a
// true-peak meter of its own, and a helper thread meters the channels after the first while the
// calling thread meters the first and the loudness of all of them together; libebur128 finds
// each channel's true peak on its own either way, so the readings are the same.
struct LoudnessMeter::State {
  size_t channels = 0;
  bool failed = false;
  Meter loudness;
  std::vector<Meter> peaks;
  std::vector<std::vector<float>> scratch;

  std::mutex mutex;
  std::condition_variable wake;
  std::span<const float> job;
  bool hasJob = false;
  bool helperFailed = false;
  bool quit = false;
  std::thread helper;

  void Help() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [this] { return quit || hasJob; });
      if (quit) {
        return;
      }
      const std::span<const float> samples = job;
      lock.unlock();
      bool ok = true;
      for (size_t channel = 1; channel < channels && ok; ++channel) {
        ok = AddChannel(peaks[channel].get(), scratch[channel], samples, channels, channel);
      }
      lock.lock();
      helperFailed = helperFailed || !ok;
      hasJob = false;
      wake.notify_all();
    }
  }

  ~State() {
    if (helper.joinable()) {
      {
        const std::lock_guard lock(mutex);
        quit = true;
      }
      wake.notify_all();
      helper.join();
    }
  }
};

LoudnessMeter::LoudnessMeter(int channels, int sampleRate) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.failed = true;
  if (channels <= 0 || sampleRate <= 0) {
    return;
  }
  state.channels = static_cast<size_t>(channels);
  const auto rate = static_cast<unsigned long>(sampleRate);
  state.loudness.reset(ebur128_init(static_cast<unsigned>(channels), rate, EBUR128_MODE_I));
  if (!state.loudness) {
    return;
  }
  for (size_t channel = 0; channel < state.channels; ++channel) {
    state.peaks.emplace_back(ebur128_init(1, rate, EBUR128_MODE_TRUE_PEAK));
    if (!state.peaks.back()) {
      return;
    }
  }
  state.scratch.resize(state.channels);
  state.failed = false;
  if (state.channels > 1) {
    state.helper = std::thread([&state] { state.Help(); });
  }
}

LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;

bool LoudnessMeter::Add(std::span<const float> interleaved) {
  State& state = *state_;
  const size_t frames = state.failed ? 0 : interleaved.size() / state.channels;
  if (frames == 0) {
    return !state.failed;
  }
  const std::span<const float> whole = interleaved.first(frames * state.channels);
  if (state.helper.joinable()) {
    {
      const std::lock_guard lock(state.mutex);
      state.job = whole;
      state.hasJob = true;
    }
    state.wake.notify_all();
  }
  bool ok =
      ebur128_add_frames_float(state.loudness.get(), whole.data(), frames) == EBUR128_SUCCESS &&
      AddChannel(state.peaks[0].get(), state.scratch[0], whole, state.channels, 0);
  if (state.helper.joinable()) {
    std::unique_lock lock(state.mutex);
    state.wake.wait(lock, [&state] { return !state.hasJob; });
    ok = ok && !state.helperFailed;
  }
  state.failed = !ok;
  return ok;
}

std::optional<Loudness> LoudnessMeter::Result() const {
  const State& state = *state_;
  if (state.failed) {
    return std::nullopt;
  }
  Loudness loudness{};
  if (ebur128_loudness_global(state.loudness.get(), &loudness.integratedLufs) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  double highest = 0;
  for (const Meter& meter : state.peaks) {
    double peak = 0;
    if (ebur128_true_peak(meter.get(), 0, &peak) != EBUR128_SUCCESS) {
      return std::nullopt;
    }
    highest = std::max(highest, peak);
  }
  loudness.truePeakDbtp = AmplitudeToDb(highest);
  return loudness;
}

std::optional<Loudness> MeasureLoudness(std::span<const float> interleaved, int channels,
                                        int sampleRate) {
  LoudnessMeter meter(channels, sampleRate);
  if (!meter.Add(interleaved)) {
    return std::nullopt;
  }
  return meter.Result();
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
