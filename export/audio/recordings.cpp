#include "export/audio/recordings.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Runs `work(i)` for every i below `count` on up to `threads` threads, the calling one included.
template <typename Work>
void SideBySide(size_t count, int threads, const Work& work) {
  std::atomic<size_t> next = 0;
  const auto worker = [&] {
    for (size_t i; (i = next++) < count;) {
      work(i);
    }
  };
  std::vector<std::thread> helpers;
  for (int helper = 1; helper < threads && static_cast<size_t>(helper) < count; ++helper) {
    helpers.emplace_back(worker);
  }
  worker();
  for (std::thread& helper : helpers) {
    helper.join();
  }
}

}  // namespace

double MasteringGainDb(const std::optional<Loudness>& reading, std::optional<double> loudnessLufs) {
  if (!reading || !loudnessLufs) {
    return 0.0;
  }
  return NormalizingGainDb(*reading, *loudnessLufs, TRUE_PEAK_CEILING_DBTP);
}

std::variant<std::vector<std::string>, std::string> MakeRecordings(
    const std::vector<MidiEvent>& events, SoundFontSynths& soundFont, int32_t sampleRate,
    std::optional<double> loudnessLufs, const std::vector<RecordingRequest>& requests,
    const RenderProgress& progress, int cpuCores) {
  std::optional<MeterBeside> meter;
  if (loudnessLufs) {
    meter.emplace(sampleRate);
  }
  const AudioSink metered = [&meter](const float* frames,
                                     size_t count) -> std::optional<std::string> {
    meter->Add(frames, count);
    return std::nullopt;
  };
  auto rendered = RenderRecording(events, soundFont, sampleRate, progress, cpuCores,
                                  meter ? metered : AudioSink());
  if (const std::string* problem = std::get_if<std::string>(&rendered)) {
    return *problem;
  }
  const std::vector<float>& samples = std::get<std::vector<float>>(rendered);
  // A recording the meter cannot measure keeps its level.
  const double gainDb = MasteringGainDb(meter ? meter->Reading() : std::nullopt, loudnessLufs);
  std::vector<EncodedAudio> encoded(requests.size());
  SideBySide(requests.size(), cpuCores, [&](size_t i) {
    encoded[i] =
        EncodeAudio(requests[i].container, samples, sampleRate, requests[i].compact, gainDb);
  });
  std::vector<std::string> files;
  for (EncodedAudio& file : encoded) {
    if (file.problem) {
      return *file.problem;
    }
    files.push_back(std::move(file.bytes));
  }
  return files;
}
