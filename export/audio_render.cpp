#include "export/audio_render.h"

#include <fluidsynth.h>

#include <algorithm>
#include <variant>

#include "synth/synth.h"

namespace {

constexpr int32_t BLOCK_FRAMES = 1024;

}  // namespace

int64_t FrameAt(int64_t ms) {
  return std::max<int64_t>(0, ms) * AUDIO_SAMPLE_RATE / 1000;
}

int64_t RecordingFrames(const std::vector<MidiEvent>& events) {
  int64_t lastMs = 0;
  for (const MidiEvent& event : events) {
    lastMs = std::max<int64_t>(lastMs, event.time);
  }
  return FrameAt(lastMs) + FrameAt(AUDIO_TAIL_MS);
}

std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events,
                                        const std::string& soundFontPath, const AudioSink& sink,
                                        const RenderProgress& progress) {
  // A synthesizer with no audio driver: it sounds only when asked for samples.
  auto loaded = LoadSynth(soundFontPath, AUDIO_SAMPLE_RATE);
  if (const std::string* problem = std::get_if<std::string>(&loaded)) {
    return *problem;
  }
  fluid_synth_t* synth = std::get<LoadedSynth>(loaded).synth.get();
  const int64_t total = RecordingFrames(events);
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
    if (auto problem = renderUntil(std::min(FrameAt(event.time), total))) {
      return problem;
    }
    ApplyChannelMessage(synth, event.status, event.channel, event.data1, event.data2);
  }
  return renderUntil(total);
}
