#include "export/audio/audio_render.h"

#include <algorithm>
#include <thread>

#include "arranger/midi.h"
#include "synth/synth.h"

namespace {

// Large blocks: FluidSynth's own cost per call is then spread over many of its 64-frame blocks.
constexpr int32_t BLOCK_FRAMES = 4096;

}  // namespace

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

namespace {

// Makes `count` frames on the synthesizer and hands them on; a failure is the reason to stop.
using BlockRender = std::function<Result<void>(int count)>;

// Plays the list offline, each message applied at its frame, asking `render` for the frames
// between messages in blocks of at most BLOCK_FRAMES.
Result<void> PlayEvents(const std::vector<MidiEvent>& events, fluid_synth_t* synth,
                        int32_t sampleRate, const BlockRender& render,
                        const RenderProgress& progress) {
  const int64_t total = RecordingFrames(events, sampleRate);
  int64_t done = 0;
  const auto renderUntil = [&](int64_t frame) -> Result<void> {
    while (done < frame) {
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, frame - done));
      if (Result<void> rendered = render(count); !rendered.ok()) {
        return rendered;
      }
      done += count;
      progress(static_cast<double>(done) / static_cast<double>(total));
    }
    return Done();
  };
  for (const MidiEvent& event : events) {
    if (Result<void> rendered = renderUntil(std::min(FrameAt(event.time, sampleRate), total));
        !rendered.ok()) {
      return rendered;
    }
    ApplyChannelMessage(synth, event.status, event.channel, event.data1, event.data2);
  }
  return renderUntil(total);
}

}  // namespace

Result<void> RenderEvents(const std::vector<MidiEvent>& events, fluid_synth_t* synth,
                          int32_t sampleRate, const AudioSink& sink,
                          const RenderProgress& progress) {
  std::vector<float> block(static_cast<size_t>(BLOCK_FRAMES) * AUDIO_CHANNELS);
  const BlockRender mix = [&](int count) -> Result<void> {
    // Left and right interleaved in one buffer: even and odd samples.
    if (fluid_synth_write_float(synth, count, block.data(), 0, 2, block.data(), 1, 2) != FLUID_OK) {
      return Failure{"FluidSynth failed to render"};
    }
    return sink(block.data(), static_cast<size_t>(count));
  };
  return PlayEvents(events, synth, sampleRate, mix, progress);
}

Result<void> RenderEvents(const std::vector<MidiEvent>& events, const std::string& soundFontPath,
                          int32_t sampleRate, const AudioSink& sink,
                          const RenderProgress& progress) {
  // A synthesizer with no audio driver: it sounds only when asked for samples. The synthesizer
  // layer, shared with the player, gives its reason as a variant; it is taken over here.
  auto loaded = LoadSynth(soundFontPath, sampleRate);
  if (const std::string* problem = std::get_if<std::string>(&loaded)) {
    return Failure{*problem};
  }
  return RenderEvents(events, std::get<LoadedSynth>(loaded).synth.get(), sampleRate, sink,
                      progress);
}

Result<void> RenderEvents(const std::vector<MidiEvent>& events, const std::string& soundFontPath,
                          const AudioSink& sink, const RenderProgress& progress) {
  return RenderEvents(events, soundFontPath, AUDIO_SAMPLE_RATE, sink, progress);
}

int RenderCores() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Result<std::vector<float>> RenderRecording(const std::vector<MidiEvent>& events,
                                           SoundFontSynths& soundFont, int32_t sampleRate,
                                           const RenderProgress& progress, int cpuCores,
                                           const AudioSink& watcher) {
  auto made = soundFont.Make(sampleRate, cpuCores);
  if (const std::string* problem = std::get_if<std::string>(&made)) {
    return Failure{*problem};
  }
  std::vector<float> recording;
  recording.reserve(static_cast<size_t>(RecordingFrames(events, sampleRate)) * AUDIO_CHANNELS);
  const AudioSink keep = [&](const float* frames, size_t count) -> Result<void> {
    recording.insert(recording.end(), frames, frames + count * AUDIO_CHANNELS);
    return watcher ? watcher(frames, count) : Done();
  };
  if (const Result<void> rendered =
          RenderEvents(events, std::get<LoadedSynth>(made).synth.get(), sampleRate, keep, progress);
      !rendered.ok()) {
    return rendered.failure();
  }
  return recording;
}
