#include "export/audio/audio_render.h"

#include <algorithm>
#include <set>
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

// Makes `count` frames on the synthesizer and hands them on: nothing, or the reason to stop.
using BlockRender = std::function<std::optional<std::string>(int count)>;

// Plays the list offline, each message applied at its frame, asking `render` for the frames
// between messages in blocks of at most BLOCK_FRAMES.
std::optional<std::string> PlayEvents(const std::vector<MidiEvent>& events, fluid_synth_t* synth,
                                      int32_t sampleRate, const BlockRender& render,
                                      const RenderProgress& progress) {
  const int64_t total = RecordingFrames(events, sampleRate);
  int64_t done = 0;
  const auto renderUntil = [&](int64_t frame) -> std::optional<std::string> {
    while (done < frame) {
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, frame - done));
      if (auto problem = render(count)) {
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

}  // namespace

std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events, fluid_synth_t* synth,
                                        int32_t sampleRate, const AudioSink& sink,
                                        const RenderProgress& progress) {
  std::vector<float> block(static_cast<size_t>(BLOCK_FRAMES) * AUDIO_CHANNELS);
  const BlockRender mix = [&](int count) -> std::optional<std::string> {
    // Left and right interleaved in one buffer: even and odd samples.
    if (fluid_synth_write_float(synth, count, block.data(), 0, 2, block.data(), 1, 2) != FLUID_OK) {
      return "FluidSynth failed to render";
    }
    return sink(block.data(), static_cast<size_t>(count));
  };
  return PlayEvents(events, synth, sampleRate, mix, progress);
}

std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events,
                                        const std::string& soundFontPath, int32_t sampleRate,
                                        const AudioSink& sink, const RenderProgress& progress) {
  // A synthesizer with no audio driver: it sounds only when asked for samples.
  auto loaded = LoadSynth(soundFontPath, sampleRate);
  if (const std::string* problem = std::get_if<std::string>(&loaded)) {
    return *problem;
  }
  return RenderEvents(events, std::get<LoadedSynth>(loaded).synth.get(), sampleRate, sink,
                      progress);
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
    const RenderProgress& progress, int cpuCores, const AudioSink& watcher) {
  auto made = soundFont.Make(sampleRate, cpuCores);
  if (const std::string* problem = std::get_if<std::string>(&made)) {
    return *problem;
  }
  std::vector<float> recording;
  recording.reserve(static_cast<size_t>(RecordingFrames(events, sampleRate)) * AUDIO_CHANNELS);
  const AudioSink keep = [&](const float* frames, size_t count) -> std::optional<std::string> {
    recording.insert(recording.end(), frames, frames + count * AUDIO_CHANNELS);
    return watcher ? watcher(frames, count) : std::nullopt;
  };
  if (auto problem = RenderEvents(events, std::get<LoadedSynth>(made).synth.get(), sampleRate, keep,
                                  progress)) {
    return *problem;
  }
  return recording;
}

std::vector<int32_t> SoundingChannels(const std::vector<MidiEvent>& events) {
  std::set<int32_t> channels;
  for (const MidiEvent& event : events) {
    if (event.status == NOTE_ON && event.data2 > 0) {
      channels.insert(event.channel);
    }
  }
  return {channels.begin(), channels.end()};
}

std::variant<std::vector<std::vector<float>>, std::string> RenderChannelRecordings(
    const std::vector<MidiEvent>& events, const std::vector<int32_t>& channels,
    SoundFontSynths& soundFont, int32_t sampleRate, const RenderProgress& progress,
    const AudioSink& watcher) {
  // One stereo output per MIDI channel up to the highest that plays a note or is asked for, so
  // that none wraps onto another's; those not asked for go nowhere.
  const std::vector<int32_t> sounding = SoundingChannels(events);
  const auto sounds = [&sounding](int channel) {
    return std::binary_search(sounding.begin(), sounding.end(), channel);
  };
  int outputs = 1;
  for (const int32_t channel : sounding) {
    if (channel >= 0 && channel < CHANNEL_COUNT) {
      outputs = std::max(outputs, channel + 1);
    }
  }
  for (const int32_t channel : channels) {
    if (channel < 0 || channel >= CHANNEL_COUNT) {
      return "no such MIDI channel: " + std::to_string(channel);
    }
    outputs = std::max(outputs, channel + 1);
  }
  // On one core: FluidSynth's own parallel rendering runs the outputs' effects in lock step with
  // its threads, block by block, and was measured two to three times slower here.
  auto made = soundFont.Make(sampleRate, 1, outputs);
  if (const std::string* problem = std::get_if<std::string>(&made)) {
    return *problem;
  }
  fluid_synth_t* synth = std::get<LoadedSynth>(made).synth.get();
  // An output whose channel plays no note gets no sound: its reverb and chorus need not run.
  for (int output = 0; output < outputs; ++output) {
    if (!sounds(output)) {
      fluid_synth_reverb_on(synth, output, 0);
      fluid_synth_chorus_on(synth, output, 0);
    }
  }

  // A planar pair of buffers, left and right, for each channel asked for; the other outputs have
  // none. Each output's reverb and chorus are added into its own dry buffers (the effects come
  // four to an output: reverb left and right, chorus left and right), so that a channel's pair
  // holds its whole sound.
  std::vector<std::vector<float>> planar(2 * channels.size(), std::vector<float>(BLOCK_FRAMES));
  std::vector<float*> dry(static_cast<size_t>(2 * outputs), nullptr);
  for (size_t k = 0; k < channels.size(); ++k) {
    dry[static_cast<size_t>(2 * channels[k])] = planar[2 * k].data();
    dry[static_cast<size_t>(2 * channels[k] + 1)] = planar[2 * k + 1].data();
  }
  std::vector<float*> effects(static_cast<size_t>(4 * outputs));
  for (size_t i = 0; i < effects.size(); ++i) {
    effects[i] = dry[2 * (i / 4) + i % 2];
  }

  const size_t frames = static_cast<size_t>(RecordingFrames(events, sampleRate));
  std::vector<std::vector<float>> recordings(channels.size());
  for (std::vector<float>& recording : recordings) {
    recording.reserve(frames * AUDIO_CHANNELS);
  }
  std::vector<float> interleaved(static_cast<size_t>(BLOCK_FRAMES) * AUDIO_CHANNELS);
  std::vector<float> sum(interleaved.size());
  const BlockRender apart = [&](int count) -> std::optional<std::string> {
    const auto frameCount = static_cast<size_t>(count);
    for (std::vector<float>& buffer : planar) {
      std::fill_n(buffer.begin(), frameCount, 0.0f);
    }
    if (fluid_synth_process(synth, count, static_cast<int>(effects.size()), effects.data(),
                            static_cast<int>(dry.size()), dry.data()) != FLUID_OK) {
      return "FluidSynth failed to render";
    }
    std::fill_n(sum.begin(), frameCount * AUDIO_CHANNELS, 0.0f);
    for (size_t k = 0; k < channels.size(); ++k) {
      for (size_t i = 0; i < frameCount; ++i) {
        interleaved[2 * i] = planar[2 * k][i];
        interleaved[2 * i + 1] = planar[2 * k + 1][i];
      }
      const auto end =
          interleaved.begin() + static_cast<std::ptrdiff_t>(frameCount * AUDIO_CHANNELS);
      recordings[k].insert(recordings[k].end(), interleaved.begin(), end);
      std::transform(interleaved.begin(), end, sum.begin(), sum.begin(), std::plus<>());
    }
    return watcher ? watcher(sum.data(), frameCount) : std::nullopt;
  };
  if (auto problem = PlayEvents(events, synth, sampleRate, apart, progress)) {
    return *problem;
  }
  return recordings;
}
