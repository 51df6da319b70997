/*
 * Splits a song into one Opus recording per sounding channel, all of equal length and mastered
 * with one common gain. Synthesizers are made in sequence, parts are rendered side by side, their
 * sum is metered, and the parts are then encoded side by side. The vectors of channels,
 * synthesizers, samples and results share one index, which ties each recording to its channel.
 */
#include "export/audio/part_recordings.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "export/audio/audio_file.h"
#include "export/audio/loudness.h"
#include "export/audio/recordings.h"
#include "export/audio/side_by_side.h"

namespace {

bool IsNote(const MidiEvent& event) {
  return event.status == NOTE_ON || event.status == NOTE_OFF;
}

}  // namespace

std::vector<MidiEvent> PartEvents(const std::vector<MidiEvent>& events, int32_t channel) {
  std::vector<MidiEvent> part;
  std::copy_if(events.begin(), events.end(), std::back_inserter(part),
               [channel](const MidiEvent& e) { return !IsNote(e) || e.channel == channel; });
  return part;
}

std::vector<int32_t> SoundingChannels(const std::vector<MidiEvent>& events) {
  // The set removes repeats and sorts, which gives the recordings their channel order.
  std::set<int32_t> channels;
  for (const MidiEvent& event : events) {
    // A note-on with velocity 0 is a note-off in MIDI, so a channel holding only those gets no
    // recording.
    if (event.status == NOTE_ON && event.data2 > 0) {
      channels.insert(event.channel);
    }
  }
  return {channels.begin(), channels.end()};
}

std::variant<std::vector<PartRecording>, std::string> MakePartRecordings(
    const std::vector<MidiEvent>& events, SoundFontSynths& soundFont, int32_t sampleRate,
    std::optional<double> loudnessLufs, const RenderProgress& progress, int cpuCores) {
  const std::vector<int32_t> channels = SoundingChannels(events);
  // Taken from the full list, so it is at least as long as what any single part renders.
  const size_t frames = static_cast<size_t>(RecordingFrames(events, sampleRate));
  // The synthesizers are made one after the other: the SoundFont hands out the one it was
  // checked with first, and is not made to be shared between threads.
  std::vector<LoadedSynth> synths;
  for (size_t i = 0; i < channels.size(); ++i) {
    // One core each, because the parts themselves are spread over the threads.
    auto made = soundFont.Make(sampleRate, 1);
    if (const std::string* problem = std::get_if<std::string>(&made)) {
      return *problem;
    }
    synths.push_back(std::move(std::get<LoadedSynth>(made)));
  }

  // Each part as long as the whole: a part whose last note ends early is silent after its tail.
  std::vector<std::vector<float>> parts(channels.size());
  // Sized before the threads start; each task writes only its own element, so these results need
  // no lock.
  std::vector<std::optional<std::string>> problems(channels.size());
  std::vector<double> shares(channels.size(), 0.0);
  std::mutex progressMutex;
  SideBySide(channels.size(), cpuCores, [&](size_t i) {
    std::vector<float>& part = parts[i];
    part.reserve(frames * AUDIO_CHANNELS);
    const AudioSink keep = [&part](const float* block, size_t count) -> std::optional<std::string> {
      part.insert(part.end(), block, block + count * AUDIO_CHANNELS);
      return std::nullopt;
    };
    const RenderProgress told = [&, i](double done) {
      // Every report reads all the shares, so the lock covers the sum as well as the write, and it
      // keeps calls to `progress` from overlapping.
      const std::lock_guard lock(progressMutex);
      shares[i] = done;
      double sum = 0;
      for (const double share : shares) {
        sum += share;
      }
      // Four parts at 1, 0.5, 0.5 and 0 report 0.5.
      progress(sum / static_cast<double>(shares.size()));
    };
    problems[i] = RenderEvents(PartEvents(events, channels[i]), synths[i].synth.get(), sampleRate,
                               keep, told);
    // A part's own list can end before the song's: with 90000 of 100000 frames rendered, the last
    // 10000 become zeros. The summing below relies on these equal lengths.
    part.resize(frames * AUDIO_CHANNELS, 0.0f);
  });
  // Looked at only after every part has finished, so with several failures the lowest channel's
  // reason is returned.
  for (const auto& problem : problems) {
    if (problem) {
      return *problem;
    }
  }

  // The gain is that of the parts' sum, the song as the mixer plays it at full volume.
  std::optional<Loudness> reading;
  if (loudnessLufs) {
    // Float samples may go beyond 1.0 here without clipping, so the meter sees the sum's real
    // peak.
    std::vector<float> sum(frames * AUDIO_CHANNELS, 0.0f);
    for (const std::vector<float>& part : parts) {
      std::transform(sum.begin(), sum.end(), part.begin(), sum.begin(), std::plus<>());
    }
    reading = MeasureLoudness(sum, AUDIO_CHANNELS, sampleRate);
  }
  // Without a target the reading stays empty and the gain is 0 dB.
  const double gainDb = MasteringGainDb(reading, loudnessLufs);

  std::vector<EncodedAudio> encoded(parts.size());
  SideBySide(parts.size(), cpuCores, [&](size_t i) {
    // Scaling every part by the same gain scales their sum by it too, which keeps the balance
    // between the instruments.
    encoded[i] = EncodeAudio(AudioContainer::Opus, parts[i], sampleRate, true, gainDb);
  });
  std::vector<PartRecording> recordings;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i].problem) {
      return *encoded[i].problem;
    }
    recordings.push_back({channels[i], std::move(encoded[i].bytes)});
  }
  return recordings;
}
