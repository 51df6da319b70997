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

Result<Recordings> MakeRecordings(const std::vector<MidiEvent>& events, SoundFontSynths& soundFont,
                                  int32_t sampleRate, std::optional<double> loudnessLufs,
                                  const std::vector<RecordingRequest>& requests,
                                  const RenderProgress& progress, int renderCores) {
  std::optional<MeterBeside> meter;
  if (loudnessLufs) {
    meter.emplace(sampleRate);
  }
  const AudioSink metered = [&meter](const float* frames, size_t count) -> Result<void> {
    meter->Add(frames, count);
    return Done();
  };
  const Result<std::vector<float>> made = RenderRecording(
      events, soundFont, sampleRate, progress, renderCores, meter ? metered : AudioSink());
  if (!made.ok()) {
    return made.failure();
  }
  const std::vector<float>& whole = made.value();
  Recordings recordings;
  // A recording the meter cannot measure keeps its level.
  recordings.gainDb = MasteringGainDb(meter ? meter->Reading() : std::nullopt, loudnessLufs);

  std::vector<std::optional<Result<std::string>>> encoded(requests.size());
  SideBySide(encoded.size(), RenderCores(), [&](size_t i) {
    encoded[i].emplace(EncodeAudio(requests[i].container, whole, sampleRate, recordings.gainDb));
  });
  for (std::optional<Result<std::string>>& file : encoded) {
    if (!file->ok()) {
      return file->failure();
    }
    recordings.files.push_back(std::move(*file).value());
  }
  return recordings;
}
