// The offline renderer with the real FluidSynth and the system's General MIDI SoundFont.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "arranger/arranger.h"
#include "export/audio_render.h"
#include "synth/soundfont.h"

namespace {

namespace fs = std::filesystem;

// ADD_FAILURE marks the test failed without leaving it, because the ASSERT macros return void and
// cannot be used in a function that returns a string. The caller therefore goes on with an empty
// path.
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

// Collects everything RenderEvents hands to its sink, so that a test can look at the whole
// recording afterwards. A problem is stored rather than asserted here, and each caller must check
// it before trusting the samples.
Recording Render(const std::vector<MidiEvent>& events, const std::string& soundFont) {
  Recording recording;
  const AudioSink sink = [&](const float* frames, size_t count) -> std::optional<std::string> {
    // count is in frames, not floats: a block of 64 stereo frames is 128 floats, hence the factor
    // for the end pointer.
    recording.samples.insert(recording.samples.end(), frames, frames + count * AUDIO_CHANNELS);
    return std::nullopt;
  };
  recording.problem = RenderEvents(events, soundFont, sink,
                                   [&](double done) { recording.progress.push_back(done); });
  return recording;
}

// The loudest absolute sample of either channel in the frames from begin up to, but not including,
// end. An empty range gives 0. The range is not checked against the vector, so callers must first
// know that the recording is long enough.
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
  // The length must be exact, and it is asserted because the peak checks below index the samples
  // without a bounds check.
  ASSERT_EQ(recording.samples.size(),
            static_cast<size_t>(RecordingFrames(events) * AUDIO_CHANNELS));
  const int64_t onset = FrameAt(1000);
  // FluidSynth's reverb keeps a residue near 1e-8 against denormal numbers: silence.
  EXPECT_LT(PeakOfFrames(recording.samples, 0, onset), 1e-6f);
  // FluidSynth starts a voice at its next 64-frame block; 10 ms is ample.
  EXPECT_GT(PeakOfFrames(recording.samples, onset, onset + FrameAt(10)), 0.001f);
  // An empty list would pass is_sorted, and back() on it is undefined, so this has to stop the
  // test first.
  ASSERT_FALSE(recording.progress.empty());
  EXPECT_TRUE(std::is_sorted(recording.progress.begin(), recording.progress.end()));
  EXPECT_DOUBLE_EQ(recording.progress.back(), 1.0);
}

// The sink refuses its first block. Its text must come back unchanged as the result, and the count
// of one shows that no further block is offered after a refusal.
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

// The recording is rendered on every core; its samples must be those of one synthesizer on one.
TEST(RenderRecording, OnAllCoresIsTheSoundOfOneCore) {
  const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  // The reference: the same events through RenderEvents, collected by the sink in Render.
  const Recording single = Render(events, SystemSoundFont());
  ASSERT_EQ(single.problem, std::nullopt);
  std::vector<double> progress;
  // The result is a variant, holding either the samples or the text of the problem. The message
  // after the assertion is evaluated only on failure, so std::get for the string does not throw
  // when the samples are there.
  auto shared = RenderRecording(
      events, SystemSoundFont(), AUDIO_SAMPLE_RATE, [&](double done) { progress.push_back(done); },
      2);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(shared)) << std::get<std::string>(shared);
  const std::vector<float>& samples = std::get<std::vector<float>>(shared);
  float peak = 0;
  for (const float sample : single.samples) {
    peak = std::max(peak, std::abs(sample));
  }
  // Two silent recordings would also be equal, so the reference must be heard before the
  // comparison means anything.
  EXPECT_GT(peak, 0.05f);
  // The comparison is exact, without tolerance, and wrapped in EXPECT_TRUE so that a difference
  // does not print both vectors.
  EXPECT_TRUE(samples == single.samples) << "the samples differ";
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
}

// At 48000 Hz a millisecond is exactly 48 frames, so the length needs no rounding: the 500 ms up
// to the last message are 24000 frames, and the tail is added in milliseconds before scaling.
TEST(RenderRecording, AtAnotherRateLastsAsLong) {
  const std::vector<MidiEvent> events = {{0, NOTE_ON, 60, 100, 0}, {500, NOTE_OFF, 60, 0, 0}};
  auto rendered = RenderRecording(events, SystemSoundFont(), 48000, [](double) {});
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(rendered));
  EXPECT_EQ(std::get<std::vector<float>>(rendered).size(),
            static_cast<size_t>((500 + AUDIO_TAIL_MS) * 48 * AUDIO_CHANNELS));
}

TEST(SoundFontProblem, TellsWhyAFileCannotBeUsed) {
  // mkdtemp replaces the six X's in place, so the path is kept in a writable string, which
  // afterwards names the new folder.
  std::string dir = (fs::temp_directory_path() / "velmora-sf-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const fs::path notSoundFont = fs::path(dir) / "notes.sf2";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is examined.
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
  // No value means the SoundFont can be used. EXPECT rather than ASSERT lets every case run and
  // the folder be removed afterwards.
  for (const auto& c : cases) {
    EXPECT_EQ(SoundFontProblem(c.path), c.problem) << c.path;
  }
  fs::remove_all(dir);
}

}  // namespace
