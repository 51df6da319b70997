#include "export/audio/recordings.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "export/audio/side_by_side.h"

namespace {

// A loudness meter on a thread of its own, handed copies of the blocks as the render makes them,
// so that metering costs the render no time where a core is free.
class MeterBeside {
 public:
  explicit MeterBeside(int32_t sampleRate)
      : meter_(AUDIO_CHANNELS, sampleRate), thread_([this] { Run(); }) {}
  MeterBeside(const MeterBeside&) = delete;
  MeterBeside& operator=(const MeterBeside&) = delete;
  ~MeterBeside() { Stop(); }

  void Add(const float* frames, size_t frameCount) {
    const std::lock_guard lock(mutex_);
    waiting_.insert(waiting_.end(), frames, frames + frameCount * AUDIO_CHANNELS);
    added_.notify_one();
  }

  // The reading of everything added, once the meter has caught up.
  std::optional<Loudness> Reading() {
    Stop();
    return failed_ ? std::nullopt : meter_.Reading();
  }

 private:
  void Run() {
    std::vector<float> taken;
    std::unique_lock lock(mutex_);
    for (;;) {
      added_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
      if (waiting_.empty()) {
        return;
      }
      taken.swap(waiting_);
      lock.unlock();
      failed_ = failed_ || !meter_.Add(taken);
      taken.clear();
      lock.lock();
    }
  }

  void Stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    added_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  LoudnessMeter meter_;
  bool failed_ = false;  // only touched by the meter's thread until it is joined
  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<float> waiting_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is made
};

}  // namespace

double MasteringGainDb(const std::optional<Loudness>& reading, std::optional<double> loudnessLufs) {
  if (!reading || !loudnessLufs) {
    return 0.0;
  }
  return NormalizingGainDb(*reading, *loudnessLufs, TRUE_PEAK_CEILING_DBTP);
}

namespace {

// The recording whole, and each sounding channel apart when asked for.
struct Rendered {
  std::vector<float> whole;
  std::vector<std::vector<float>> parts;
};

std::variant<Rendered, std::string> Render(const std::vector<MidiEvent>& events,
                                           const std::vector<int32_t>& partChannels,
                                           SoundFontSynths& soundFont, int32_t sampleRate,
                                           const RenderProgress& progress, int cpuCores,
                                           const AudioSink& watcher) {
  Rendered rendered;
  if (partChannels.empty()) {
    auto whole = RenderRecording(events, soundFont, sampleRate, progress, cpuCores, watcher);
    if (std::string* problem = std::get_if<std::string>(&whole)) {
      return std::move(*problem);
    }
    rendered.whole = std::move(std::get<std::vector<float>>(whole));
    return rendered;
  }
  const AudioSink keepSum = [&](const float* frames, size_t count) -> std::optional<std::string> {
    rendered.whole.insert(rendered.whole.end(), frames, frames + count * AUDIO_CHANNELS);
    return watcher ? watcher(frames, count) : std::nullopt;
  };
  auto parts =
      RenderChannelRecordings(events, partChannels, soundFont, sampleRate, progress, keepSum);
  if (std::string* problem = std::get_if<std::string>(&parts)) {
    return std::move(*problem);
  }
  rendered.parts = std::move(std::get<std::vector<std::vector<float>>>(parts));
  return rendered;
}

}  // namespace

std::variant<Recordings, std::string> MakeRecordings(const std::vector<MidiEvent>& events,
                                                     SoundFontSynths& soundFont, int32_t sampleRate,
                                                     std::optional<double> loudnessLufs,
                                                     const std::vector<RecordingRequest>& requests,
                                                     bool withParts, const RenderProgress& progress,
                                                     int renderCores) {
  std::optional<MeterBeside> meter;
  if (loudnessLufs) {
    meter.emplace(sampleRate);
  }
  const AudioSink metered = [&meter](const float* frames,
                                     size_t count) -> std::optional<std::string> {
    meter->Add(frames, count);
    return std::nullopt;
  };
  const std::vector<int32_t> partChannels =
      withParts ? SoundingChannels(events) : std::vector<int32_t>{};
  auto made = Render(events, partChannels, soundFont, sampleRate, progress, renderCores,
                     meter ? metered : AudioSink());
  if (const std::string* problem = std::get_if<std::string>(&made)) {
    return *problem;
  }
  const Rendered& rendered = std::get<Rendered>(made);
  // A recording the meter cannot measure keeps its level.
  const double gainDb = MasteringGainDb(meter ? meter->Reading() : std::nullopt, loudnessLufs);

  // The files first, then the parts, all encoded side by side.
  std::vector<EncodedAudio> encoded(requests.size() + rendered.parts.size());
  SideBySide(encoded.size(), RenderCores(), [&](size_t i) {
    encoded[i] = i < requests.size()
                     ? EncodeAudio(requests[i].container, rendered.whole, sampleRate,
                                   requests[i].compact, gainDb)
                     : EncodeAudio(AudioContainer::Opus, rendered.parts[i - requests.size()],
                                   sampleRate, true, gainDb);
  });
  Recordings recordings;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i].problem) {
      return *encoded[i].problem;
    }
    if (i < requests.size()) {
      recordings.files.push_back(std::move(encoded[i].bytes));
    } else {
      recordings.parts.push_back({partChannels[i - requests.size()], std::move(encoded[i].bytes)});
    }
  }
  return recordings;
}
