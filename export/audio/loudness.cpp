#include "export/audio/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

struct MeterDeleter {
  void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};

using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

// Frames in one piece of a channel whose true peak is measured on its own.
constexpr size_t PEAK_BLOCK_FRAMES = 128;

double AmplitudeToDb(double amplitude) {
  return amplitude > 0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

double DbToAmplitude(double db) {
  return std::pow(10.0, db / 20.0);
}

// What libebur128's true-peak interpolator at one rate can do to a signal: an output read after
// adding frame n depends on frames n - reach + 1 to n only, and is at most `gain` times the
// largest of them in size.
struct Interpolator {
  size_t reach;
  double gain;
};

// Every run of `length` frames of +1 and -1, each once, overlapping: a binary De Bruijn sequence
// of that order (the greedy "prefer +1" construction), begun with `length` frames of -1.
std::vector<float> EverySignRun(size_t length) {
  const uint32_t mask = (uint32_t{1} << length) - 1;
  std::vector<bool> seen(size_t{1} << length, false);
  std::vector<float> signs(length, -1.0f);
  uint32_t window = 0;  // the last `length` signs, +1 as a set bit
  seen[window] = true;
  for (;;) {
    const uint32_t withPlus = (window << 1 | 1) & mask;
    const uint32_t withMinus = (window << 1) & mask;
    if (!seen[withPlus]) {
      window = withPlus;
      signs.push_back(1.0f);
    } else if (!seen[withMinus]) {
      window = withMinus;
      signs.push_back(-1.0f);
    } else {
      return signs;
    }
    seen[window] = true;
  }
}

// Found from the meter itself. A unit impulse, a frame at a time, shows how many frames an
// output depends on. Each output is a sum of those frames times the taps of one phase, so what
// it can make of samples no larger than 1 is the sum of that phase's |tap|, reached when every
// sample is +1 or -1 with the sign of its tap: the largest reading over a run that holds every
// such sign pattern is the bound itself. With too long a reach for that run, the sum over frames
// of the largest output each one makes of the impulse, which is above every phase's sum, is the
// bound.
std::optional<Interpolator> ProbeInterpolator(unsigned long sampleRate) {
  constexpr size_t PROBE_FRAMES = 1024;
  constexpr size_t LONGEST_SEARCHED_REACH = 16;
  const Meter meter(ebur128_init(1, sampleRate, EBUR128_MODE_TRUE_PEAK));
  if (!meter) {
    return std::nullopt;
  }
  double sum = 0;
  size_t last = 0;
  for (size_t frame = 0; frame < PROBE_FRAMES; ++frame) {
    const float sample = frame == 0 ? 1.0f : 0.0f;
    double peak = 0;
    if (ebur128_add_frames_float(meter.get(), &sample, 1) != EBUR128_SUCCESS ||
        ebur128_prev_true_peak(meter.get(), 0, &peak) != EBUR128_SUCCESS) {
      return std::nullopt;
    }
    sum += peak;
    last = peak > 0 ? frame : last;
  }
  if (last + 1 >= PROBE_FRAMES) {
    return std::nullopt;  // reaches further than probed: no bound from this
  }
  const size_t reach = last + 1;
  double gain = sum;
  if (reach <= LONGEST_SEARCHED_REACH) {
    // Every output read over the run depends on one window of it (or of the zeros before it),
    // none larger than 1 in size, and every sign pattern is one of those windows.
    const std::vector<float> signs = EverySignRun(reach);
    if (ebur128_add_frames_float(meter.get(), signs.data(), signs.size()) != EBUR128_SUCCESS ||
        ebur128_prev_true_peak(meter.get(), 0, &gain) != EBUR128_SUCCESS) {
      return std::nullopt;
    }
  }
  // A little over, for the rounding of the meter's sums.
  return Interpolator{reach, gain * (1 + 1e-6)};
}

// The interpolator at `sampleRate`, probed once for each rate.
std::optional<Interpolator> InterpolatorAt(unsigned long sampleRate) {
  static std::mutex mutex;
  static std::map<unsigned long, std::optional<Interpolator>> probed;
  const std::lock_guard lock(mutex);
  const auto found = probed.find(sampleRate);
  if (found != probed.end()) {
    return found->second;
  }
  return probed.emplace(sampleRate, ProbeInterpolator(sampleRate)).first->second;
}

// The true peak of one channel of `interleaved` over all of it, as one meter fed everything.
std::optional<double> WholeTruePeak(std::span<const float> interleaved, size_t channels,
                                    size_t channel, unsigned long sampleRate) {
  const Meter meter(ebur128_init(1, sampleRate, EBUR128_MODE_TRUE_PEAK));
  if (!meter) {
    return std::nullopt;
  }
  const size_t frames = interleaved.size() / channels;
  std::vector<float> scratch(std::min(frames, PEAK_BLOCK_FRAMES));
  for (size_t start = 0; start < frames; start += scratch.size()) {
    const size_t count = std::min(scratch.size(), frames - start);
    for (size_t i = 0; i < count; ++i) {
      scratch[i] = interleaved[(start + i) * channels + channel];
    }
    if (ebur128_add_frames_float(meter.get(), scratch.data(), count) != EBUR128_SUCCESS) {
      return std::nullopt;
    }
  }
  double peak = 0;
  if (ebur128_true_peak(meter.get(), 0, &peak) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  return peak;
}

// A piece of one channel, and the largest sample any output read within it depends on.
struct PeakBlock {
  float bound;
  size_t start;
  size_t count;
};

// Raises `highest` to `peak` if it is lower.
void RaiseTo(std::atomic<double>& highest, double peak) {
  double seen = highest.load();
  while (seen < peak && !highest.compare_exchange_weak(seen, peak)) {
  }
}

// A sample's size as an integer that orders as sizes do, so that the largest of many is found
// many at a time; a sample that is not a number counts as infinitely large.
uint32_t SizeBits(float sample) {
  constexpr uint32_t INFINITY_BITS = 0x7f800000;
  return std::min(std::bit_cast<uint32_t>(sample) & 0x7fffffffu, INFINITY_BITS);
}

// Raises `sizes`, each channel's largest sample size piece by piece, by `interleaved`, which
// follows the `framesBefore` frames already taken.
void RaisePieceSizes(std::span<const float> interleaved, size_t channels, size_t framesBefore,
                     std::vector<std::vector<float>>& sizes) {
  // Samples are taken LANES at a time where each lane then always holds the same channel.
  constexpr size_t LANES = 8;
  const size_t lanes = LANES % channels == 0 ? LANES : 1;
  const size_t frames = interleaved.size() / channels;
  for (size_t frame = 0; frame < frames;) {
    const size_t piece = (framesBefore + frame) / PEAK_BLOCK_FRAMES;
    const size_t end = std::min(frames, (piece + 1) * PEAK_BLOCK_FRAMES - framesBefore);
    for (std::vector<float>& channelSizes : sizes) {
      if (channelSizes.size() <= piece) {
        channelSizes.resize(piece + 1, 0.0f);
      }
    }
    const float* samples = interleaved.data() + frame * channels;
    const size_t count = (end - frame) * channels;
    if (lanes == LANES) {
      std::array<uint32_t, LANES> largest{};
      size_t i = 0;
      for (; i + LANES <= count; i += LANES) {
        for (size_t lane = 0; lane < LANES; ++lane) {
          largest[lane] = std::max(largest[lane], SizeBits(samples[i + lane]));
        }
      }
      for (; i < count; ++i) {
        largest[i % LANES] = std::max(largest[i % LANES], SizeBits(samples[i]));
      }
      for (size_t lane = 0; lane < LANES; ++lane) {
        float& size = sizes[lane % channels][piece];
        size = std::max(size, std::bit_cast<float>(largest[lane]));
      }
    } else {
      for (size_t channel = 0; channel < channels; ++channel) {
        uint32_t largest = 0;
        for (size_t i = channel; i < count; i += channels) {
          largest = std::max(largest, SizeBits(samples[i]));
        }
        float& size = sizes[channel][piece];
        size = std::max(size, std::bit_cast<float>(largest));
      }
    }
    frame = end;
  }
}

// The pieces of one channel that could hold a true peak above `floor`, each with its bound: its
// own largest sample size, or that of the frames before it that its outputs depend on.
std::vector<PeakBlock> PeakBlocks(std::span<const float> interleaved, size_t channels,
                                  size_t channel, const Interpolator& interpolator,
                                  const std::vector<float>& sizes, double floor) {
  const size_t frames = interleaved.size() / channels;
  const size_t reach = interpolator.reach;
  const auto quiet = [&](double size) { return size * interpolator.gain <= floor; };
  std::vector<PeakBlock> blocks;
  for (size_t piece = 0; piece < sizes.size(); ++piece) {
    // The frames an output depends on lie in this piece and the one before.
    if (reach <= PEAK_BLOCK_FRAMES && quiet(sizes[piece]) &&
        (piece == 0 || quiet(sizes[piece - 1]))) {
      continue;
    }
    const size_t start = piece * PEAK_BLOCK_FRAMES;
    float largest = sizes[piece];
    for (size_t frame = start >= reach ? start - reach : 0; frame < start; ++frame) {
      largest = std::max(largest, std::abs(interleaved[frame * channels + channel]));
    }
    if (!quiet(largest)) {
      blocks.push_back({largest, start, std::min(PEAK_BLOCK_FRAMES, frames - start)});
    }
  }
  return blocks;
}

// One channel's true peak as a meter fed all of it reads it, or `highest` if that is higher,
// into `highest`; measured only in the pieces that can hold a higher one. Loudest pieces first,
// each on a meter whose interpolator has first been fed the frames before the piece (zeros before
// the start), so that its outputs are those of the whole run; once a piece's largest sample times
// the interpolator's gain is no more than the highest peak found (or the floor `highest` started
// at), neither it nor any quieter piece can hold a higher one.
bool ChannelTruePeak(std::span<const float> interleaved, size_t channels, size_t channel,
                     unsigned long sampleRate, const Interpolator& interpolator,
                     const std::vector<float>& sizes, std::atomic<double>& highest) {
  const size_t reach = interpolator.reach;
  const auto sampleAt = [&](size_t frame) { return interleaved[frame * channels + channel]; };
  std::vector<PeakBlock> blocks =
      PeakBlocks(interleaved, channels, channel, interpolator, sizes, highest.load());
  std::sort(blocks.begin(), blocks.end(),
            [](const PeakBlock& a, const PeakBlock& b) { return a.bound > b.bound; });
  const Meter meter(ebur128_init(1, sampleRate, EBUR128_MODE_TRUE_PEAK));
  if (!meter) {
    return false;
  }
  std::vector<float> lead(reach);
  std::vector<float> piece(PEAK_BLOCK_FRAMES);
  for (const PeakBlock& block : blocks) {
    if (block.bound * interpolator.gain <= highest.load()) {
      break;
    }
    for (size_t i = 0; i < reach; ++i) {
      // Frame start - reach + i, or silence before the recording begins.
      lead[i] = block.start + i >= reach ? sampleAt(block.start + i - reach) : 0.0f;
    }
    for (size_t i = 0; i < block.count; ++i) {
      piece[i] = sampleAt(block.start + i);
    }
    double peak = 0;
    if (ebur128_add_frames_float(meter.get(), lead.data(), reach) != EBUR128_SUCCESS ||
        ebur128_add_frames_float(meter.get(), piece.data(), block.count) != EBUR128_SUCCESS ||
        ebur128_prev_true_peak(meter.get(), 0, &peak) != EBUR128_SUCCESS) {
      return false;
    }
    RaiseTo(highest, peak);
  }
  return true;
}

// The higher of `floor` and the highest true peak over all channels, the first on the calling
// thread and the others on a helper, which share the highest found so far. `sizes`, when known,
// are each channel's largest sample sizes piece by piece.
std::optional<double> TruePeak(std::span<const float> interleaved, size_t channels,
                               unsigned long sampleRate,
                               const std::vector<std::vector<float>>* sizes = nullptr,
                               double floor = 0) {
  const std::optional<Interpolator> interpolator = InterpolatorAt(sampleRate);
  if (!interpolator) {
    double highest = floor;
    for (size_t channel = 0; channel < channels; ++channel) {
      const std::optional<double> peak = WholeTruePeak(interleaved, channels, channel, sampleRate);
      if (!peak) {
        return std::nullopt;
      }
      highest = std::max(highest, *peak);
    }
    return highest;
  }
  std::vector<std::vector<float>> ownSizes;
  if (sizes == nullptr) {
    ownSizes.resize(channels);
    RaisePieceSizes(interleaved, channels, 0, ownSizes);
    sizes = &ownSizes;
  }
  std::atomic<double> highest = floor;
  bool othersOk = true;
  std::thread others;
  if (channels > 1) {
    others = std::thread([&] {
      for (size_t channel = 1; channel < channels && othersOk; ++channel) {
        othersOk = ChannelTruePeak(interleaved, channels, channel, sampleRate, *interpolator,
                                   (*sizes)[channel], highest);
      }
    });
  }
  const bool firstOk =
      ChannelTruePeak(interleaved, channels, 0, sampleRate, *interpolator, sizes->front(), highest);
  if (others.joinable()) {
    others.join();
  }
  if (!firstOk || !othersOk) {
    return std::nullopt;
  }
  return highest.load();
}

std::optional<double> IntegratedLoudness(ebur128_state* meter) {
  double lufs = 0;
  if (ebur128_loudness_global(meter, &lufs) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  return lufs;
}

Meter LoudnessMeterFor(int channels, int sampleRate) {
  if (channels <= 0 || sampleRate <= 0) {
    return nullptr;
  }
  return Meter(ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sampleRate),
                            EBUR128_MODE_I));
}

}  // namespace

struct LoudnessMeter::State {
  size_t channels = 0;
  unsigned long sampleRate = 0;
  bool failed = true;
  Meter loudness;
  size_t frames = 0;
  std::vector<std::vector<float>> pieceSizes;  // for the true peak, channel by channel
};

LoudnessMeter::LoudnessMeter(int channels, int sampleRate) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.loudness = LoudnessMeterFor(channels, sampleRate);
  if (!state.loudness) {
    return;
  }
  state.channels = static_cast<size_t>(channels);
  state.sampleRate = static_cast<unsigned long>(sampleRate);
  state.pieceSizes.resize(state.channels);
  state.failed = false;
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
  state.failed =
      ebur128_add_frames_float(state.loudness.get(), interleaved.data(), frames) != EBUR128_SUCCESS;
  RaisePieceSizes(interleaved.first(frames * state.channels), state.channels, state.frames,
                  state.pieceSizes);
  state.frames += frames;
  return !state.failed;
}

std::optional<double> LoudnessMeter::IntegratedLufs() const {
  if (state_->failed) {
    return std::nullopt;
  }
  return IntegratedLoudness(state_->loudness.get());
}

std::optional<double> LoudnessMeter::TruePeakDbtp(std::span<const float> added,
                                                  double floorDbtp) const {
  const State& state = *state_;
  if (state.failed || added.size() != state.frames * state.channels || std::isnan(floorDbtp)) {
    return std::nullopt;
  }
  const double floor = DbToAmplitude(floorDbtp);
  const std::optional<double> peak =
      TruePeak(added, state.channels, state.sampleRate, &state.pieceSizes, floor);
  if (!peak) {
    return std::nullopt;
  }
  return *peak > floor ? AmplitudeToDb(*peak) : floorDbtp;
}

std::optional<double> TruePeakDbtp(std::span<const float> interleaved, int channels,
                                   int sampleRate) {
  if (channels <= 0 || sampleRate <= 0) {
    return std::nullopt;
  }
  const auto count = static_cast<size_t>(channels);
  const std::optional<double> peak = TruePeak(interleaved.first(interleaved.size() / count * count),
                                              count, static_cast<unsigned long>(sampleRate));
  if (!peak) {
    return std::nullopt;
  }
  return AmplitudeToDb(*peak);
}

// The loudness on a helper thread while this one finds the true peak.
std::optional<Loudness> MeasureLoudness(std::span<const float> interleaved, int channels,
                                        int sampleRate) {
  const Meter meter = LoudnessMeterFor(channels, sampleRate);
  if (!meter) {
    return std::nullopt;
  }
  const auto count = static_cast<size_t>(channels);
  const size_t frames = interleaved.size() / count;
  std::optional<double> lufs;
  std::thread loudness([&] {
    if (frames == 0 ||
        ebur128_add_frames_float(meter.get(), interleaved.data(), frames) == EBUR128_SUCCESS) {
      lufs = IntegratedLoudness(meter.get());
    }
  });
  const std::optional<double> peakDbtp = TruePeakDbtp(interleaved, channels, sampleRate);
  loudness.join();
  if (!lufs || !peakDbtp) {
    return std::nullopt;
  }
  return Loudness{*lufs, *peakDbtp};
}

double NormalizingGainDb(const Loudness& measured, double targetLufs, double truePeakCeilingDbtp) {
  if (!std::isfinite(measured.integratedLufs) || !std::isfinite(measured.truePeakDbtp)) {
    return 0.0;
  }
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
