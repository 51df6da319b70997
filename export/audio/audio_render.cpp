#include "export/audio/audio_render.h"

#include <fluidsynth.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include "synth/soundfont.h"
#include "synth/synth.h"

namespace {

// Large blocks: FluidSynth's own cost per call is then spread over many of its 64-frame blocks.
constexpr int32_t BLOCK_FRAMES = 4096;

// Plays `events` on `synth` up to frame `total`, block by block into `sink`.
std::optional<std::string> RenderWith(fluid_synth_t* synth, const std::vector<MidiEvent>& events,
                                      int64_t total, int32_t sampleRate, const AudioSink& sink,
                                      const RenderProgress& progress) {
  std::vector<float> block(static_cast<size_t>(BLOCK_FRAMES) * AUDIO_CHANNELS);
  int64_t done = 0;
  const auto renderUntil = [&](int64_t frame) -> std::optional<std::string> {
    while (done < frame) {
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, frame - done));
      // Left and right interleaved in one buffer: even and odd samples.
      if (fluid_synth_write_float(synth, count, block.data(), 0, 2, block.data(), 1, 2) !=
          FLUID_OK) {
        return "FluidSynth failed to render";
      }
      if (auto problem = sink(block.data(), static_cast<size_t>(count))) {
        return problem;
      }
      done += count;
      progress(static_cast<double>(done) / static_cast<double>(total));
    }
    return std::nullopt;
  };
  for (const MidiEvent& event : events) {
    if (auto problem = renderUntil(std::min(FrameAt(event.time, sampleRate), total))) {
      return problem;
    }
    ApplyChannelMessage(synth, event.status, event.channel, event.data1, event.data2);
  }
  return renderUntil(total);
}

// How many voices a note starts on `probe` as its channel is set up now: started, counted and
// silenced at once, with nothing rendered, so that the probe can go on to play as a new one.
int VoicesOfNote(fluid_synth_t* probe, int channel, int key, int velocity) {
  const int before = fluid_synth_get_active_voice_count(probe);
  fluid_synth_noteon(probe, channel, key, velocity);
  const int voices = fluid_synth_get_active_voice_count(probe) - before;
  fluid_synth_all_sounds_off(probe, channel);
  return std::max(0, voices);
}

// The synthesizers' outputs summed into the first one's, stretch by stretch, as soon as every
// synthesizer has rendered a stretch, and each summed stretch handed to the watcher in order.
// The summing is done by a render thread that is ahead of the others or has finished its own
// part, so that it waits on no one and the threads behind catch up; one stretch at a time.
class StretchMixer {
 public:
  StretchMixer(size_t groups, int64_t totalFrames, const AudioSink& watcher)
      : parts_(groups),
        rendered_(groups, 0),
        finished_(groups, false),
        total_(totalFrames),
        watcher_(watcher) {}

  // Where a group's thread puts its whole output, made to size on that thread: the first
  // group's is the recording; the others' are only read once rendered, so need no clearing.
  float* Output(size_t group) {
    const auto samples = static_cast<size_t>(total_) * AUDIO_CHANNELS;
    if (group == 0) {
      recording_.resize(samples);
      return recording_.data();
    }
    parts_[group].reset(new float[samples]);
    return parts_[group].get();
  }

  // Told by a group's thread that its first `frames` are rendered. Nothing to go on, or the
  // watcher's reason to stop.
  std::optional<std::string> Rendered(size_t group, int64_t frames) {
    std::unique_lock lock(mutex_);
    rendered_[group] = frames;
    const int64_t ready = Ready();
    const bool ahead = frames > ready;
    if ((ahead && ready - mixed_ >= STRETCH_FRAMES) || ready == total_) {
      MixWhatIsReady(lock);
    }
    progressed_.notify_all();
    return problem_;
  }

  // Told by a group's thread that it renders no more: done, or stopped for `problem`, which
  // then stops the others too. It goes on summing what the others render until they have
  // finished as well.
  void Finished(size_t group, const std::optional<std::string>& problem) {
    std::unique_lock lock(mutex_);
    finished_[group] = true;
    if (problem && !problem_) {
      problem_ = problem;
    }
    progressed_.notify_all();
    for (;;) {
      MixWhatIsReady(lock);
      if (std::all_of(finished_.begin(), finished_.end(), [](bool done) { return done; }) ||
          problem_) {
        return;
      }
      progressed_.wait(lock);
    }
  }

  // Once every thread has finished: the whole sum, with whatever was left summed now, or the
  // first reason a render or the watcher stopped.
  std::variant<std::vector<float>, std::string> TakeRecording() {
    std::unique_lock lock(mutex_);
    MixWhatIsReady(lock);
    if (problem_) {
      return *problem_;
    }
    return std::move(recording_);
  }

 private:
  // Frames summed and handed on at a time while the render goes on: small enough to stay in
  // the cache from the render, large enough that the watcher's own cost per call stays small.
  static constexpr int64_t STRETCH_FRAMES = 16384;

  int64_t Ready() const { return *std::min_element(rendered_.begin(), rendered_.end()); }

  // Sums and hands on every frame that all groups have rendered, unless another thread is at it;
  // the lock is let go while summing.
  void MixWhatIsReady(std::unique_lock<std::mutex>& lock) {
    while (!mixing_ && !problem_ && Ready() > mixed_) {
      const int64_t from = mixed_;
      const int64_t to = Ready();
      mixing_ = true;
      lock.unlock();
      std::optional<std::string> problem = Mix(from, to);
      lock.lock();
      mixing_ = false;
      mixed_ = to;
      if (problem && !problem_) {
        problem_ = std::move(problem);
      }
      progressed_.notify_all();
    }
  }

  std::optional<std::string> Mix(int64_t from, int64_t to) {
    const auto begin = static_cast<size_t>(from) * AUDIO_CHANNELS;
    const auto end = static_cast<size_t>(to) * AUDIO_CHANNELS;
    float* sum = recording_.data();
    for (size_t group = 1; group < parts_.size(); ++group) {
      const float* part = parts_[group].get();
      for (size_t i = begin; i < end; ++i) {
        sum[i] += part[i];
      }
    }
    return watcher_ ? watcher_(sum + begin, static_cast<size_t>(to - from)) : std::nullopt;
  }

  std::vector<float> recording_;
  std::vector<std::unique_ptr<float[]>> parts_;  // of the groups after the first
  std::mutex mutex_;
  std::condition_variable progressed_;
  std::vector<int64_t> rendered_;
  std::vector<bool> finished_;
  const int64_t total_;
  int64_t mixed_ = 0;
  bool mixing_ = false;
  std::optional<std::string> problem_;
  const AudioSink& watcher_;
};

}  // namespace

size_t NoteUnit(int32_t channel, int key) {
  return static_cast<size_t>(channel) * KEYS_PER_CHANNEL + static_cast<size_t>(key);
}

std::vector<double> NoteLoads(const std::vector<MidiEvent>& events, fluid_synth_t* probe) {
  // A voice's release after its note-off, roughly: the cost of most instruments is in the notes.
  constexpr double RELEASE_SECONDS = 0.3;
  std::vector<double> loads(static_cast<size_t>(CHANNELS_IN_GROUPS) * KEYS_PER_CHANNEL, 0.0);
  struct Sounding {
    int32_t since;
    int voices;
  };
  std::map<std::pair<int32_t, int>, Sounding> sounding;  // by channel and key
  std::map<std::array<int, 4>, int> voicesOf;            // by bank, program, key and velocity
  int32_t end = 0;
  for (const MidiEvent& event : events) {
    end = std::max(end, event.time);
  }
  end += AUDIO_TAIL_MS;
  const auto stop = [&](int32_t channel, int key, int32_t at) {
    const auto found = sounding.find({channel, key});
    if (found != sounding.end()) {
      loads[NoteUnit(channel, key)] +=
          found->second.voices * ((at - found->second.since) / 1000.0 + RELEASE_SECONDS);
      sounding.erase(found);
    }
  };
  for (const MidiEvent& event : events) {
    const bool on = event.status == NOTE_ON && event.data2 > 0;
    const bool off = event.status == NOTE_OFF || (event.status == NOTE_ON && event.data2 == 0);
    if (!on && !off) {
      ApplyChannelMessage(probe, event.status, event.channel, event.data1, event.data2);
      continue;
    }
    if (event.channel < 0 || event.channel >= CHANNELS_IN_GROUPS ||
        event.data1 >= KEYS_PER_CHANNEL) {
      continue;
    }
    stop(event.channel, event.data1, event.time);
    if (on) {
      int font = 0;
      int bank = 0;
      int program = 0;
      fluid_synth_get_program(probe, event.channel, &font, &bank, &program);
      const std::array<int, 4> sound = {bank, program, event.data1, event.data2};
      auto found = voicesOf.find(sound);
      if (found == voicesOf.end()) {
        found =
            voicesOf.emplace(sound, VoicesOfNote(probe, event.channel, event.data1, event.data2))
                .first;
      }
      sounding[{event.channel, event.data1}] = {event.time, found->second};
    }
  }
  while (!sounding.empty()) {
    stop(sounding.begin()->first.first, sounding.begin()->first.second, end);
  }
  return loads;
}

std::vector<size_t> ShareOut(const std::vector<double>& loads, size_t groups) {
  std::vector<std::pair<double, size_t>> heaviestFirst;
  for (size_t channel = 0; channel < loads.size(); ++channel) {
    if (loads[channel] > 0) {
      heaviestFirst.emplace_back(loads[channel], channel);
    }
  }
  std::sort(heaviestFirst.begin(), heaviestFirst.end(), std::greater<>());
  std::vector<double> groupLoads(std::max<size_t>(1, std::min(groups, heaviestFirst.size())), 0.0);
  std::vector<size_t> groupOf(loads.size(), 0);
  for (const auto& [load, channel] : heaviestFirst) {
    const auto lightest = static_cast<size_t>(
        std::min_element(groupLoads.begin(), groupLoads.end()) - groupLoads.begin());
    groupLoads[lightest] += load;
    groupOf[channel] = lightest;
  }
  return groupOf;
}

std::vector<size_t> NoteGroups(const std::vector<double>& noteLoads, size_t groups) {
  constexpr size_t KEYS = KEYS_PER_CHANNEL;
  const size_t channels = noteLoads.size() / KEYS;
  std::vector<double> channelLoads(channels, 0.0);
  for (size_t unit = 0; unit < channels * KEYS; ++unit) {
    channelLoads[unit / KEYS] += noteLoads[unit];
  }
  const double share =
      std::accumulate(channelLoads.begin(), channelLoads.end(), 0.0) / static_cast<double>(groups);
  // The parts shared out: a channel whole, or each of its keys when the channel alone is more
  // than one synthesizer's share. Percussion stays whole: its keys cut one another off.
  std::vector<size_t> partOf(channels * KEYS);
  std::vector<double> partLoads;
  for (size_t channel = 0; channel < channels; ++channel) {
    const bool byKey = channel != PERCUSSION_CHANNEL && channelLoads[channel] > share && groups > 1;
    if (!byKey) {
      partLoads.push_back(channelLoads[channel]);
    }
    for (size_t key = 0; key < KEYS; ++key) {
      if (byKey) {
        partLoads.push_back(noteLoads[channel * KEYS + key]);
      }
      partOf[channel * KEYS + key] = partLoads.size() - 1;
    }
  }
  const std::vector<size_t> groupOfPart = ShareOut(partLoads, groups);
  std::vector<size_t> groupOf(channels * KEYS);
  for (size_t unit = 0; unit < groupOf.size(); ++unit) {
    groupOf[unit] = groupOfPart[partOf[unit]];
  }
  return groupOf;
}

int64_t FrameAt(int64_t ms, int32_t sampleRate) {
  return std::max<int64_t>(0, ms) * sampleRate / 1000;
}

int64_t RecordingFrames(const std::vector<MidiEvent>& events, int32_t sampleRate) {
  int64_t lastMs = 0;
  for (const MidiEvent& event : events) {
    lastMs = std::max<int64_t>(lastMs, event.time);
  }
  return FrameAt(lastMs, sampleRate) + FrameAt(AUDIO_TAIL_MS, sampleRate);
}

std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events,
                                        const std::string& soundFontPath, int32_t sampleRate,
                                        const AudioSink& sink, const RenderProgress& progress) {
  // A synthesizer with no audio driver: it sounds only when asked for samples.
  auto loaded = LoadSynth(soundFontPath, sampleRate);
  if (const std::string* problem = std::get_if<std::string>(&loaded)) {
    return *problem;
  }
  return RenderWith(std::get<LoadedSynth>(loaded).synth.get(), events,
                    RecordingFrames(events, sampleRate), sampleRate, sink, progress);
}

std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events,
                                        const std::string& soundFontPath, const AudioSink& sink,
                                        const RenderProgress& progress) {
  return RenderEvents(events, soundFontPath, AUDIO_SAMPLE_RATE, sink, progress);
}

int RenderCores() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::variant<std::vector<float>, std::string> RenderRecording(
    const std::vector<MidiEvent>& events, SoundFontSynths& soundFont, int32_t sampleRate,
    const RenderProgress& progress, int cpuCores, const AudioSink& mixed) {
  const int64_t total = RecordingFrames(events, sampleRate);
  // FluidSynth sets up tables shared by all its synthesizers as it makes the first one, which is
  // not safe beside anything else it does: the first is made before any other thread starts.
  auto made = soundFont.Make(sampleRate);
  if (const std::string* problem = std::get_if<std::string>(&made)) {
    return *problem;
  }
  const LoadedSynth first = std::move(std::get<LoadedSynth>(made));
  std::vector<size_t> groupOf(static_cast<size_t>(CHANNELS_IN_GROUPS) * KEYS_PER_CHANNEL, 0);
  if (cpuCores > 1) {
    // The first synthesizer tells the voices of each kind of note before it plays its share. It
    // has rendered nothing, and a reset takes back what the probing set.
    fluid_synth_t* probe = first.synth.get();
    groupOf = NoteGroups(NoteLoads(events, probe), static_cast<size_t>(cpuCores));
    fluid_synth_system_reset(probe);
  }
  const size_t groups = 1 + *std::max_element(groupOf.begin(), groupOf.end());
  // Each group's synthesizer gets its own notes and every other message.
  std::vector<std::vector<MidiEvent>> lists(groups);
  for (const MidiEvent& event : events) {
    const bool note = event.status == NOTE_ON || event.status == NOTE_OFF || event.status == 0xA0;
    const bool known =
        event.channel >= 0 && event.channel < CHANNELS_IN_GROUPS && event.data1 < KEYS_PER_CHANNEL;
    for (size_t group = 0; group < groups; ++group) {
      if (!note || (known ? groupOf[NoteUnit(event.channel, event.data1)] == group : group == 0)) {
        lists[group].push_back(event);
      }
    }
  }
  StretchMixer mixer(groups, total, mixed);
  // The other synthesizers are made on their own threads while the first plays, one at a time.
  std::vector<LoadedSynth> others(groups);
  std::mutex making;
  const auto synthOf = [&](size_t group) -> std::variant<fluid_synth_t*, std::string> {
    if (group == 0) {
      return first.synth.get();
    }
    const std::lock_guard lock(making);
    auto other = soundFont.Make(sampleRate);
    if (std::string* problem = std::get_if<std::string>(&other)) {
      return std::move(*problem);
    }
    others[group] = std::move(std::get<LoadedSynth>(other));
    return others[group].synth.get();
  };
  const auto renderGroup = [&](size_t group, const RenderProgress& told) {
    const auto synth = synthOf(group);
    if (const std::string* problem = std::get_if<std::string>(&synth)) {
      mixer.Finished(group, *problem);
      return;
    }
    float* samples = mixer.Output(group);
    int64_t written = 0;
    const AudioSink keep = [&](const float* frames,
                               size_t frameCount) -> std::optional<std::string> {
      std::copy(frames, frames + frameCount * AUDIO_CHANNELS, samples + written * AUDIO_CHANNELS);
      written += static_cast<int64_t>(frameCount);
      return mixer.Rendered(group, written);
    };
    mixer.Finished(group, RenderWith(std::get<fluid_synth_t*>(synth), lists[group], total,
                                     sampleRate, keep, told));
  };
  std::vector<std::thread> helpers;
  for (size_t group = 1; group < groups; ++group) {
    helpers.emplace_back(renderGroup, group, [](double) {});
  }
  renderGroup(0, progress);
  for (std::thread& helper : helpers) {
    helper.join();
  }
  return mixer.TakeRecording();
}

std::variant<std::vector<float>, std::string> RenderRecording(
    const std::vector<MidiEvent>& events, const std::string& soundFontPath, int32_t sampleRate,
    const RenderProgress& progress, int cpuCores, const AudioSink& mixed) {
  SoundFontSynths soundFont(soundFontPath);
  return RenderRecording(events, soundFont, sampleRate, progress, cpuCores, mixed);
}
