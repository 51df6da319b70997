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
#include <numeric>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arranger/arranger.h"
#include "export/audio/audio_file.h"
#include "export/audio/audio_render.h"
#include "export/audio/loudness.h"
#include "synth/soundfont.h"
#include "synth/synth.h"
#include "tests/export/audio/whole_true_peak.h"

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
  const AudioSink sink = [&](const float* frames, size_t count) -> std::optional<std::string> {
    recording.samples.insert(recording.samples.end(), frames, frames + count * AUDIO_CHANNELS);
    return std::nullopt;
  };
  recording.problem = RenderEvents(events, soundFont, sink,
                                   [&](double done) { recording.progress.push_back(done); });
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
  const AudioSink failing = [&](const float*, size_t) -> std::optional<std::string> {
    ++calls;
    return "disk full";
  };
  EXPECT_EQ(RenderEvents({{0, NOTE_ON, 60, 100, 0}}, SystemSoundFont(), failing, [](double) {}),
            "disk full");
  EXPECT_EQ(calls, 1);
}

std::vector<float> Difference(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> difference(a.size());
  std::transform(a.begin(), a.end(), b.begin(), difference.begin(), std::minus<>());
  return difference;
}

float Peak(const std::vector<float>& samples) {
  return PeakOfFrames(samples, 0, static_cast<int64_t>(samples.size() / AUDIO_CHANNELS));
}

// The song shared out among two synthesizers against one synthesizer playing it all. The samples
// differ: FluidSynth's chorus of two synthesizers does not sum to what one makes of all the notes
// (its residual alone is some 37 LU under the music; without chorus the voices' own differences
// are some 50 LU under), and now and then a voice rounds otherwise. Far less than can be heard.
TEST(RenderRecording, OnTwoSynthesizersSoundsAsOne) {
  const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  const Recording single = Render(events, SystemSoundFont());
  ASSERT_EQ(single.problem, std::nullopt);
  std::vector<double> progress;
  auto shared = RenderRecording(
      events, SystemSoundFont(), AUDIO_SAMPLE_RATE, [&](double done) { progress.push_back(done); },
      2);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(shared)) << std::get<std::string>(shared);
  const std::vector<float>& samples = std::get<std::vector<float>>(shared);
  ASSERT_EQ(samples.size(), single.samples.size());
  EXPECT_GT(Peak(single.samples), 0.05f);
  const std::vector<float> residual = Difference(samples, single.samples);
  const auto music = MeasureLoudness(single.samples, AUDIO_CHANNELS, AUDIO_SAMPLE_RATE);
  const auto error = MeasureLoudness(residual, AUDIO_CHANNELS, AUDIO_SAMPLE_RATE);
  ASSERT_TRUE(music && error);
  EXPECT_LT(error->integratedLufs, music->integratedLufs - 35)
      << "music " << music->integratedLufs << " LUFS";
  EXPECT_LT(Peak(residual), 0.03f);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// A list whose notes are all on the percussion channel, which is never shared out, has one
// synthesizer to play it on, whatever the cores: its samples are those of RenderEvents exactly.
TEST(RenderRecording, OfOneWholeChannelIsOneSynthesizersSound) {
  const std::vector<MidiEvent> events = {
      {0, PROGRAM_CHANGE, 48, 0, 3}, {0, 0xB0, 7, 90, 9},        {10, NOTE_ON, 36, 110, 9},
      {10, NOTE_ON, 42, 90, 9},      {250, NOTE_ON, 42, 80, 9},  {300, NOTE_OFF, 36, 0, 9},
      {500, NOTE_ON, 38, 100, 9},    {500, NOTE_ON, 46, 90, 9},  {750, NOTE_ON, 42, 90, 9},
      {1000, NOTE_OFF, 38, 0, 9},    {1000, NOTE_OFF, 42, 0, 9}, {1000, NOTE_OFF, 46, 0, 9},
  };
  const Recording single = Render(events, SystemSoundFont());
  ASSERT_EQ(single.problem, std::nullopt);
  auto shared = RenderRecording(
      events, SystemSoundFont(), AUDIO_SAMPLE_RATE, [](double) {}, 2);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(shared));
  EXPECT_GT(Peak(single.samples), 0.01f);
  EXPECT_TRUE(std::get<std::vector<float>>(shared) == single.samples) << "the samples differ";
}

TEST(ShareOut, GivesEachLoadToTheLightestGroup) {
  const struct {
    std::vector<double> loads;
    size_t groups;
    std::vector<size_t> expected;
  } cases[] = {
      // Heaviest first, each to the lightest group so far.
      {{5, 1, 4, 0, 2}, 2, {0, 0, 1, 0, 1}},
      // One heavy channel against all the others.
      {{1, 9, 2, 3}, 2, {1, 0, 1, 1}},
      // Fewer channels with notes than groups: as many groups as channels.
      {{0, 3, 0, 0}, 4, {0, 0, 0, 0}},
      {{0, 0, 0}, 2, {0, 0, 0}},
      {{2, 1, 3}, 1, {0, 0, 0}},
      {{2, 1, 3}, 3, {1, 2, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShareOut(c.loads, c.groups), c.expected) << testing::PrintToString(c.loads);
  }
}

TEST(NoteGroups, ShareOutChannelsWholeOrKeyByKey) {
  const struct {
    const char* what;
    std::vector<std::pair<size_t, double>> loads;  // by NoteUnit
    std::vector<std::pair<size_t, size_t>> expected;
  } cases[] = {
      // Channel 0 is more than half of all: its keys go their own ways. Channel 1 stays whole.
      {"a heavy channel",
       {{NoteUnit(0, 60), 5},
        {NoteUnit(0, 62), 4},
        {NoteUnit(0, 64), 3},
        {NoteUnit(9, 36), 3},
        {NoteUnit(9, 38), 3},
        {NoteUnit(1, 40), 1},
        {NoteUnit(1, 41), 1}},
       {{NoteUnit(9, 36), 0},
        {NoteUnit(9, 38), 0},
        {NoteUnit(9, 99), 0},
        {NoteUnit(0, 60), 1},
        {NoteUnit(0, 62), 1},
        {NoteUnit(0, 64), 0},
        {NoteUnit(1, 40), 0},
        {NoteUnit(1, 41), 0}}},
      // The percussion channel stays whole however heavy.
      {"heavy percussion",
       {{NoteUnit(9, 36), 10}, {NoteUnit(9, 38), 10}, {NoteUnit(2, 60), 1}},
       {{NoteUnit(9, 36), 0}, {NoteUnit(9, 38), 0}, {NoteUnit(2, 60), 1}}},
      // One synthesizer: everything on it.
      {"one group", {{NoteUnit(0, 60), 5}, {NoteUnit(0, 61), 5}}, {{NoteUnit(0, 61), 0}}},
  };
  for (const auto& c : cases) {
    std::vector<double> loads(static_cast<size_t>(CHANNELS_IN_GROUPS) * KEYS_PER_CHANNEL, 0.0);
    for (const auto& [unit, load] : c.loads) {
      loads[unit] = load;
    }
    const std::vector<size_t> groups =
        NoteGroups(loads, std::string(c.what) == "one group" ? 1 : 2);
    for (const auto& [unit, group] : c.expected) {
      EXPECT_EQ(groups[unit], group) << c.what << ": channel " << unit / KEYS_PER_CHANNEL
                                     << ", key " << unit % KEYS_PER_CHANNEL;
    }
  }
}

TEST(NoteLoads, AreSecondsOfSoundingVoices) {
  auto loaded = LoadSynth(SystemSoundFont(), AUDIO_SAMPLE_RATE);
  ASSERT_TRUE(std::holds_alternative<LoadedSynth>(loaded));
  fluid_synth_t* probe = std::get<LoadedSynth>(loaded).synth.get();
  // The same piano note held one second on channel 0 and three on channel 2; a note-on of
  // velocity 0 ends it, as a note-off does. Channel 5 has only a program.
  const std::vector<double> loads = NoteLoads(
      {
          {0, PROGRAM_CHANGE, 0, 0, 5},
          {0, NOTE_ON, 60, 100, 0},
          {0, NOTE_ON, 60, 100, 2},
          {1000, NOTE_OFF, 60, 0, 0},
          {3000, NOTE_ON, 60, 0, 2},
      },
      probe);
  ASSERT_EQ(loads.size(), static_cast<size_t>(CHANNELS_IN_GROUPS * KEYS_PER_CHANNEL));
  const double second = loads[NoteUnit(0, 60)];
  ASSERT_GT(second, 1.0);
  // voices x (held + release): (3 + r) / (1 + r) with the release r of 0.3 s.
  EXPECT_NEAR(loads[NoteUnit(2, 60)] / second, 3.3 / 1.3, 1e-9);
  EXPECT_EQ(std::accumulate(loads.begin(), loads.end(), 0.0), second + loads[NoteUnit(2, 60)]);
}

// The song's true peak, found only in the pieces loud enough to hold it, against one libebur128
// meter per channel fed every sample.
TEST(RenderRecording, SongsTruePeakIsTheWholeMetersReading) {
  auto rendered = RenderRecording(BuildEvents(BuildFullOrchestra()), SystemSoundFont(),
                                  AUDIO_SAMPLE_RATE, [](double) {});
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(rendered));
  const std::vector<float>& samples = std::get<std::vector<float>>(rendered);
  const auto loudness = MeasureLoudness(samples, AUDIO_CHANNELS, AUDIO_SAMPLE_RATE);
  ASSERT_TRUE(loudness);
  EXPECT_NEAR(loudness->truePeakDbtp, WholeTruePeakDbtp(samples, AUDIO_SAMPLE_RATE), 1e-6);
}

// The watcher of the sum is handed the whole recording, in order, stretch by stretch while the
// synthesizers play, and its reason to stop stops the render.
TEST(RenderRecording, HandsOnTheSumStretchByStretch) {
  const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  std::vector<float> handedOn;
  size_t stretches = 0;
  const AudioSink watcher = [&](const float* frames, size_t count) -> std::optional<std::string> {
    handedOn.insert(handedOn.end(), frames, frames + count * AUDIO_CHANNELS);
    ++stretches;
    return std::nullopt;
  };
  auto rendered = RenderRecording(
      events, SystemSoundFont(), AUDIO_SAMPLE_RATE, [](double) {}, 2, watcher);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(rendered));
  EXPECT_TRUE(handedOn == std::get<std::vector<float>>(rendered)) << "the stretches differ";
  EXPECT_GT(stretches, 10u);

  size_t calls = 0;
  const AudioSink stopping = [&](const float*, size_t) -> std::optional<std::string> {
    return ++calls == 2 ? std::optional<std::string>("no room for the loudness") : std::nullopt;
  };
  auto stopped = RenderRecording(
      events, SystemSoundFont(), AUDIO_SAMPLE_RATE, [](double) {}, 2, stopping);
  ASSERT_TRUE(std::holds_alternative<std::string>(stopped));
  EXPECT_EQ(std::get<std::string>(stopped), "no room for the loudness");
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

// The file bytes of `samples` encoded into a fresh file: empty, or holding `before` with the
// position after it, or empty but opened for appending (in-place writes need neither). The
// position is left at the end.
std::string EncodedBytes(AudioContainer container, const std::vector<float>& samples, double gainDb,
                         const std::string& before, bool append) {
  const fs::path path = fs::path(testing::TempDir()) / "encoded.audio";
  fs::remove(path);
  std::ofstream(path) << before;
  const int fd = open(path.c_str(), O_WRONLY | (append ? O_APPEND : 0));
  EXPECT_GE(fd, 0);
  lseek(fd, 0, SEEK_END);
  const auto problem = EncodeAudio(fd, container, samples, AUDIO_SAMPLE_RATE, false, gainDb);
  // What is written next goes after the file.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(fs::file_size(path)));
  close(fd);
  EXPECT_FALSE(problem) << *problem;
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.substr(std::min(before.size(), bytes.size()));
}

// A recording written straight into an empty file and one made in memory first are the same
// bytes, and read back they are each sample times the gain in 16 bits: the halves converted on
// two threads and the blocks in between are put together in order.
TEST(EncodeAudio, InPlaceAndInMemoryWriteTheSameSamples) {
  // An odd number of frames, several blocks long, so that neither half ends on a block's edge.
  std::vector<float> samples(2 * 300001);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.4f * std::sin(static_cast<float>(i) * 0.001f) + (i % 7 == 0 ? 0.05f : 0.0f);
  }
  const double gainDb = 6.5;
  for (const AudioContainer container : {AudioContainer::Wav, AudioContainer::Flac}) {
    const std::string inPlace = EncodedBytes(container, samples, gainDb, "", false);
    // Compared whole but not printed: a difference would fill the log.
    EXPECT_TRUE(EncodedBytes(container, samples, gainDb, "MThd", false) == inPlace);
    EXPECT_TRUE(EncodedBytes(container, samples, gainDb, "", true) == inPlace);
    const fs::path path = fs::path(testing::TempDir()) / "read-back.audio";
    std::ofstream(path, std::ios::binary) << inPlace;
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

TEST(RenderRecording, AtAnotherRateLastsAsLong) {
  const std::vector<MidiEvent> events = {{0, NOTE_ON, 60, 100, 0}, {500, NOTE_OFF, 60, 0, 0}};
  auto rendered = RenderRecording(events, SystemSoundFont(), 48000, [](double) {});
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(rendered));
  EXPECT_EQ(std::get<std::vector<float>>(rendered).size(),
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

}  // namespace
