// The offline renderer with the real FluidSynth and the system's General MIDI SoundFont.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arranger/arranger.h"
#include "export/audio/audio_file.h"
#include "export/audio/audio_render.h"
#include "export/audio/loudness.h"
#include "export/audio/recordings.h"
#include "synth/soundfont.h"
#include "synth/synth.h"
#include "tests/export/audio/whole_true_peak.h"
#include "tests/support/error_of.h"

namespace {

namespace fs = std::filesystem;

std::string SystemSoundFont() {
  const auto found = FindGeneralMidiSoundFont();
  if (!found) {
    ADD_FAILURE() << "no General MIDI SoundFont installed (scripts/install-deps play)";
    return "";
  }
  return *found;
}

struct Recording {
  std::vector<float> samples;  // interleaved stereo
  std::vector<double> progress;
  std::optional<std::string> problem;
};

Recording Render(const std::vector<MidiEvent>& events, const std::string& soundFont) {
  Recording recording;
  const AudioSink sink = [&](const float* frames, size_t count) -> Result<void> {
    recording.samples.insert(recording.samples.end(), frames, frames + count * AUDIO_CHANNELS);
    return Done();
  };
  recording.problem = ErrorOf(RenderEvents(
      events, soundFont, sink, [&](double done) { recording.progress.push_back(done); }));
  return recording;
}

float PeakOfFrames(const std::vector<float>& samples, int64_t begin, int64_t end) {
  float peak = 0;
  for (int64_t i = begin * AUDIO_CHANNELS; i < end * AUDIO_CHANNELS; ++i) {
    peak = std::max(peak, std::abs(samples[static_cast<size_t>(i)]));
  }
  return peak;
}

TEST(RenderEvents, MessagesSoundFromTheirFrameOn) {
  const std::vector<MidiEvent> events = {
      {0, PROGRAM_CHANGE, 0, 0, 0},
      {1000, NOTE_ON, 60, 120, 0},
      {1500, NOTE_OFF, 60, 0, 0},
  };
  const Recording recording = Render(events, SystemSoundFont());
  ASSERT_EQ(recording.problem, std::nullopt);
  ASSERT_EQ(recording.samples.size(),
            static_cast<size_t>(RecordingFrames(events) * AUDIO_CHANNELS));
  const int64_t onset = FrameAt(1000);
  // FluidSynth's reverb keeps a residue near 1e-8 against denormal numbers: silence.
  EXPECT_LT(PeakOfFrames(recording.samples, 0, onset), 1e-6f);
  // FluidSynth starts a voice at its next 64-frame block; 10 ms is ample.
  EXPECT_GT(PeakOfFrames(recording.samples, onset, onset + FrameAt(10)), 0.001f);
  ASSERT_FALSE(recording.progress.empty());
  EXPECT_TRUE(std::is_sorted(recording.progress.begin(), recording.progress.end()));
  EXPECT_DOUBLE_EQ(recording.progress.back(), 1.0);
}

TEST(RenderEvents, StopsWithTheSinksReason) {
  int calls = 0;
  const AudioSink failing = [&](const float*, size_t) -> Result<void> {
    ++calls;
    return Failure{"disk full"};
  };
  EXPECT_EQ(
      ErrorOf(RenderEvents({{0, NOTE_ON, 60, 100, 0}}, SystemSoundFont(), failing, [](double) {})),
      "disk full");
  EXPECT_EQ(calls, 1);
}

float Peak(const std::vector<float>& samples) {
  return PeakOfFrames(samples, 0, static_cast<int64_t>(samples.size() / AUDIO_CHANNELS));
}

// FluidSynth rendering its voices on two threads of its own plays the song sample for sample as
// one thread does.
TEST(RenderRecording, OnTwoCoresIsTheOneCoreRender) {
  const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  const Recording single = Render(events, SystemSoundFont());
  ASSERT_EQ(single.problem, std::nullopt);
  std::vector<double> progress;
  SoundFontSynths soundFont(SystemSoundFont());
  auto rendered = RenderRecording(
      events, soundFont, AUDIO_SAMPLE_RATE, [&](double done) { progress.push_back(done); }, 2);
  ASSERT_TRUE(rendered.ok()) << rendered.error();
  EXPECT_GT(Peak(single.samples), 0.05f);
  // Compared whole but not printed: a difference would fill the log.
  EXPECT_TRUE(rendered.value() == single.samples) << "the samples differ";
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// The song's true peak, from one meter of both channels, against one libebur128 meter per channel
// fed every sample.
TEST(RenderRecording, SongsTruePeakIsTheWholeMetersReading) {
  SoundFontSynths soundFont(SystemSoundFont());
  auto rendered = RenderRecording(BuildEvents(BuildFullOrchestra()), soundFont, AUDIO_SAMPLE_RATE,
                                  [](double) {});
  ASSERT_TRUE(rendered.ok());
  const std::vector<float>& samples = rendered.value();
  const auto loudness = MeasureLoudness(samples, AUDIO_CHANNELS, AUDIO_SAMPLE_RATE);
  ASSERT_TRUE(loudness);
  EXPECT_NEAR(loudness->truePeakDbtp, WholeTruePeakDbtp(samples, AUDIO_SAMPLE_RATE), 1e-6);
}

// The watcher is handed the whole recording, in order, block by block while the synthesizer
// plays, and its reason to stop stops the render.
TEST(RenderRecording, HandsOnEveryBlockInOrder) {
  const std::vector<MidiEvent> events = {{0, NOTE_ON, 60, 100, 0}, {3000, NOTE_OFF, 60, 0, 0}};
  SoundFontSynths soundFont(SystemSoundFont());
  std::vector<float> handedOn;
  size_t blocks = 0;
  const AudioSink watcher = [&](const float* frames, size_t count) -> Result<void> {
    handedOn.insert(handedOn.end(), frames, frames + count * AUDIO_CHANNELS);
    ++blocks;
    return Done();
  };
  auto rendered = RenderRecording(
      events, soundFont, AUDIO_SAMPLE_RATE, [](double) {}, 2, watcher);
  ASSERT_TRUE(rendered.ok());
  EXPECT_TRUE(handedOn == rendered.value()) << "the blocks differ";
  EXPECT_GT(blocks, 10u);

  size_t calls = 0;
  const AudioSink stopping = [&](const float*, size_t) -> Result<void> {
    return ++calls == 2 ? Result<void>(Failure{"no room for the loudness"}) : Done();
  };
  auto stopped = RenderRecording(
      events, soundFont, AUDIO_SAMPLE_RATE, [](double) {}, 2, stopping);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "no room for the loudness");
  EXPECT_EQ(calls, 2u);
}

// The 16-bit value of a sample is lround's of it at full scale, at the halves and just beside
// them, and clipped beyond full scale.
TEST(Pcm16Of, RoundsAsLroundAndClips) {
  std::vector<float> samples = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 1e30f, -1e30f, 0.25f, -0.7f};
  for (const float step : {0.5f, 1.5f, 2.5f, 100.5f, 32766.5f}) {
    for (const float sign : {1.0f, -1.0f}) {
      const float half = sign * step / 32767.0f;
      samples.insert(samples.end(),
                     {half, std::nextafter(half, 0.0f), std::nextafter(half, 2 * half)});
    }
  }
  for (const float sample : samples) {
    const long expected = std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
    EXPECT_EQ(Pcm16Of(sample), expected) << sample;
  }
  EXPECT_EQ(Pcm16Of(std::nanf("")), 32767);
}

// Read back, WAV and FLAC hold each sample times the gain in 16 bits, the blocks put together in
// order.
TEST(EncodeAudio, WritesEachSampleTimesTheGain) {
  // An odd number of frames, several blocks long, so that the last block is a short one.
  std::vector<float> samples(2 * 300001);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.4f * std::sin(static_cast<float>(i) * 0.001f) + (i % 7 == 0 ? 0.05f : 0.0f);
  }
  const double gainDb = 6.5;
  for (const AudioContainer container : {AudioContainer::Wav, AudioContainer::Flac}) {
    const Result<std::string> encoded = EncodeAudio(container, samples, AUDIO_SAMPLE_RATE, gainDb);
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    const fs::path path = fs::path(testing::TempDir()) / "read-back.audio";
    std::ofstream(path, std::ios::binary) << encoded.value();
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<short> read(samples.size() + 2);
    EXPECT_EQ(sf_read_short(file, read.data(), static_cast<sf_count_t>(read.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    const float factor = GainFactor(gainDb);
    size_t wrong = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      wrong += read[i] != Pcm16Of(samples[i] * factor);
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// The rate nearest to the one asked for that each container takes.
TEST(NearestSampleRate, IsTheClosestTheContainerTakes) {
  const struct {
    AudioContainer container;
    int32_t asked;
    int32_t expected;
  } cases[] = {
      {AudioContainer::Opus, 44100, 48000},  {AudioContainer::Opus, 48000, 48000},
      {AudioContainer::Opus, 192000, 48000}, {AudioContainer::Opus, 8000, 8000},
      {AudioContainer::Opus, 20000, 24000},  // 4 kHz either way: the higher
      {AudioContainer::Opus, 22050, 24000},  {AudioContainer::Mp3, 96000, 48000},
      {AudioContainer::Mp3, 44100, 44100},   {AudioContainer::Mp3, 11000, 11025},
      {AudioContainer::Wav, 12345, 12345},   {AudioContainer::Flac, 192000, 192000},
      {AudioContainer::Ogg, 96000, 96000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NearestSampleRate(c.container, c.asked), c.expected) << c.asked;
  }
}

TEST(RenderRecording, AtAnotherRateLastsAsLong) {
  const std::vector<MidiEvent> events = {{0, NOTE_ON, 60, 100, 0}, {500, NOTE_OFF, 60, 0, 0}};
  SoundFontSynths soundFont(SystemSoundFont());
  auto rendered = RenderRecording(events, soundFont, 48000, [](double) {});
  ASSERT_TRUE(rendered.ok());
  EXPECT_EQ(rendered.value().size(),
            static_cast<size_t>((500 + AUDIO_TAIL_MS) * 48 * AUDIO_CHANNELS));
}

TEST(SoundFontProblem, TellsWhyAFileCannotBeUsed) {
  std::string dir = (fs::temp_directory_path() / "velmora-sf-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const fs::path notSoundFont = fs::path(dir) / "notes.sf2";
  std::ofstream(notSoundFont) << "not a SoundFont at all";
  const struct {
    std::string path;
    std::optional<std::string> problem;
  } cases[] = {
      {SystemSoundFont(), std::nullopt},
      {(fs::path(dir) / "missing.sf2").string(),
       "cannot read SoundFont: No such file or directory"},
      {dir, "cannot read SoundFont: Is a directory"},
      {notSoundFont.string(), "not a SoundFont file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SoundFontProblem(c.path), c.problem) << c.path;
  }
  fs::remove_all(dir);
}

// --- The gain of a page whose call makes no recording ------------------------------------------

// The song's reading at `rate`, as MakeRecordings meters it.
Loudness ReadingAt(const std::vector<MidiEvent>& events, const std::string& font, int32_t rate) {
  SoundFontSynths soundFont(font);
  auto made = RenderRecording(events, soundFont, rate, [](double) {});
  if (!made.ok()) {
    ADD_FAILURE() << made.error();
    return {};
  }
  const std::optional<Loudness> reading = MeasureLoudness(made.value(), AUDIO_CHANNELS, rate);
  EXPECT_TRUE(reading.has_value());
  return reading.value_or(Loudness{});
}

// The cheap render's gain is that of the song's Opus file (48 kHz) within 1 dB, for the set-up's
// SoundFont and the large one where it is installed, both where the loudness sets the gain (the
// usual target) and where the true peak does (a loud one).
TEST(GainRender, FindsTheMasteringGainOfAFullRateRender) {
  const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  for (const std::string& font :
       {SystemSoundFont(), std::string("/usr/share/sounds/sf2/FluidR3_GM.sf2")}) {
    if (!fs::exists(font)) {
      continue;
    }
    const Loudness full = ReadingAt(events, font, 48000);
    const Loudness cheap = ReadingAt(events, font, GAIN_RENDER_SAMPLE_RATE);
    for (const double loudness : {DEFAULT_LOUDNESS_LUFS, -6.0}) {
      const double fullGain = MasteringGainDb(full, loudness);
      const double cheapGain = MasteringGainDb(cheap, loudness);
      std::cout << font << " at " << loudness << " LUFS: " << fullGain << " dB at 48 kHz, "
                << cheapGain << " dB at " << GAIN_RENDER_SAMPLE_RATE << " Hz\n";
      EXPECT_GT(fullGain, 0.0);
      EXPECT_NEAR(cheapGain, fullGain, 1.0) << font << " at " << loudness << " LUFS";
    }
  }
}

}  // namespace
