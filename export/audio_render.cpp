/*
 * Renders timed MIDI messages to interleaved stereo floats with FluidSynth, with no audio device.
 * One route streams blocks from a single synthesizer into a caller's sink; the other splits the
 * channels among several synthesizers, renders the shares on parallel threads and adds them up.
 * Both use one loop that renders up to a message's frame, applies the message and goes on, so the
 * list has to be in time order. The length comes from the whole list, which lets separately
 * rendered shares line up sample for sample.
 */
#include "export/audio_render.h"

#include <fluidsynth.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <thread>

#include "synth/synth.h"

namespace {

constexpr int32_t BLOCK_FRAMES = 4096;
constexpr int32_t CHANNEL_COUNT = 16;
// What a note costs after its note-off while it dies away, for sharing out the channels.
constexpr int64_t RELEASE_WEIGHT_MS = 300;

// Plays `events` on `synth` up to frame `total`, block by block into `sink`.
std::optional<std::string> RenderWith(fluid_synth_t* synth, const std::vector<MidiEvent>& events,
                                      int64_t total, int32_t sampleRate, const AudioSink& sink,
                                      const RenderProgress& progress) {
  // One buffer serves every block, so a sink has to copy what it keeps before it returns.
  std::vector<float> block(static_cast<size_t>(BLOCK_FRAMES) * AUDIO_CHANNELS);
  int64_t done = 0;
  // Does nothing when `frame` is already reached, so messages that share a time are applied with
  // no samples between them. From 0 to 10000 it renders 4096, 4096 and 1808 frames.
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
      // `total` cannot be zero here: the loop runs only while `done` is below a frame capped at
      // it.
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

// A channel outside 0..15 goes to the first synthesizer, so splitting the list drops no message.
int GroupOf(const std::vector<int>& groups, int32_t channel) {
  return channel >= 0 && channel < CHANNEL_COUNT ? groups[static_cast<size_t>(channel)] : 0;
}

}  // namespace

// Multiplies before dividing, in 64 bits, and rounds down: 1 ms at 44100 Hz is frame 44, where
// dividing first would give 0.
int64_t FrameAt(int64_t ms, int32_t sampleRate) {
  return std::max<int64_t>(0, ms) * sampleRate / 1000;
}

// Looks for the latest time, wherever it stands in the list. An empty list still gives the tail,
// 88200 frames at 44100 Hz.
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

// Shares out the channels greedily. Weights 900, 500, 300 and 200 in two groups put 900 in group 0
// and the rest in group 1, 900 against 1000. With `groups` below 1 everything is in group 0.
std::vector<int> ChannelGroups(const std::vector<MidiEvent>& events, int groups) {
  // Sounding time per channel: from each note-on to the next note-off of its key, plus a release.
  std::array<int64_t, CHANNEL_COUNT> weight{};
  std::array<std::array<int64_t, 128>, CHANNEL_COUNT> startedAt{};
  for (auto& keys : startedAt) {
    // -1 marks a key that is not sounding, since 0 is a valid start time.
    keys.fill(-1);
  }
  for (const MidiEvent& event : events) {
    if (event.channel < 0 || event.channel >= CHANNEL_COUNT || event.data1 > 127) {
      continue;
    }
    int64_t& started = startedAt[static_cast<size_t>(event.channel)][event.data1];
    const bool noteOn = event.status == NOTE_ON && event.data2 > 0;
    // By MIDI convention a note-on with velocity 0 is a note-off.
    const bool noteOff = event.status == NOTE_OFF || (event.status == NOTE_ON && !noteOn);
    // A repeated note-on first ends the earlier note: on at 0, on at 500 and off at 800 weigh 800
    // + 600. A second note-off finds -1 and adds nothing.
    if ((noteOn || noteOff) && started >= 0) {
      weight[static_cast<size_t>(event.channel)] += event.time - started + RELEASE_WEIGHT_MS;
      started = -1;
    }
    if (noteOn) {
      started = event.time;
    }
  }
  std::vector<int32_t> channels(CHANNEL_COUNT);
  std::iota(channels.begin(), channels.end(), 0);
  // Stable, so equal weights keep channel order and the same list is split the same way each time.
  std::stable_sort(channels.begin(), channels.end(), [&](int32_t a, int32_t b) {
    return weight[static_cast<size_t>(a)] > weight[static_cast<size_t>(b)];
  });
  // The heaviest channel first, each to the synthesizer with the least so far.
  std::vector<int> group(CHANNEL_COUNT, 0);
  std::vector<int64_t> load(static_cast<size_t>(std::max(1, groups)), 0);
  for (const int32_t channel : channels) {
    // Such a channel stays in group 0, where its other messages are still applied.
    if (weight[static_cast<size_t>(channel)] == 0) {
      continue;
    }
    const auto lightest = std::min_element(load.begin(), load.end()) - load.begin();
    group[static_cast<size_t>(channel)] = static_cast<int>(lightest);
    load[static_cast<size_t>(lightest)] += weight[static_cast<size_t>(channel)];
  }
  return group;
}

// Each part holds a full-length buffer until the mix: three minutes at 44100 Hz take about 64 MB
// per synthesizer.
std::variant<std::vector<float>, std::string> RenderRecording(const std::vector<MidiEvent>& events,
                                                              const std::string& soundFontPath,
                                                              int32_t sampleRate,
                                                              const RenderProgress& progress,
                                                              int synthesizers) {
  const auto count = static_cast<size_t>(std::max(1, synthesizers));
  const std::vector<int> groups = ChannelGroups(events, static_cast<int>(count));
  std::vector<std::vector<MidiEvent>> parts(count);
  for (const MidiEvent& event : events) {
    parts[static_cast<size_t>(GroupOf(groups, event.channel))].push_back(event);
  }
  // Loaded one after the other: FluidSynth's first-time set-up and its sample cache are shared.
  std::vector<LoadedSynth> synths;
  for (size_t i = 0; i < count; ++i) {
    auto loaded = LoadSynth(soundFontPath, sampleRate);
    if (const std::string* problem = std::get_if<std::string>(&loaded)) {
      return *problem;
    }
    synths.push_back(std::move(std::get<LoadedSynth>(loaded)));
  }

  const int64_t total = RecordingFrames(events, sampleRate);
  // Each thread writes just its own slot of these two vectors, and neither is resized meanwhile,
  // so no lock is needed. They are read only after the join.
  std::vector<std::vector<float>> outputs(count);
  std::vector<std::optional<std::string>> problems(count);
  const auto renderPart = [&](size_t i, const RenderProgress& told) {
    outputs[i].reserve(static_cast<size_t>(total) * AUDIO_CHANNELS);
    const AudioSink keep = [&output = outputs[i]](const float* frames,
                                                  size_t frameCount) -> std::optional<std::string> {
      output.insert(output.end(), frames, frames + frameCount * AUDIO_CHANNELS);
      return std::nullopt;
    };
    problems[i] = RenderWith(synths[i].synth.get(), parts[i], total, sampleRate, keep, told);
  };
  std::vector<std::jthread> helpers;
  for (size_t i = 1; i < count; ++i) {
    // `i` is captured by value because the loop goes on changing it. The empty callback keeps
    // `progress` on the calling thread.
    helpers.emplace_back([&, i] { renderPart(i, [](double) {}); });
  }
  renderPart(0, progress);
  helpers.clear();  // joins
  for (const auto& problem : problems) {
    if (problem) {
      return *problem;
    }
  }
  std::vector<float> mixed = std::move(outputs[0]);
  for (size_t i = 1; i < count; ++i) {
    // Adds without scaling or clipping, so a sum can lie outside -1..1.
    std::transform(mixed.begin(), mixed.end(), outputs[i].begin(), mixed.begin(),
                   [](float a, float b) { return a + b; });
  }
  return mixed;
}
