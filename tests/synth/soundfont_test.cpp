// Finding the General MIDI SoundFont: damaged candidates are passed over, quietly.

#include "synth/soundfont.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which the size check in SetUp then
// catches.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// test opens it.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies of a whole SoundFont in a directory of their own, whole and damaged.
class SoundFontLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-sf-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
    // `dir_` is set only once that has worked.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The small font the set-up installs, else whatever the system has.
    fs::path source = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (!fs::exists(source)) {
      const std::optional<std::string> found = FindGeneralMidiSoundFont();
      ASSERT_TRUE(found.has_value()) << "scripts/install-deps installs a General MIDI SoundFont";
      source = *found;
    }
    const std::string bytes = ReadBytes(source);
    // Also makes sure that the cut and the overwrite below fall inside the data.
    ASSERT_GT(bytes.size(), 1000u);
    WriteBytes(Whole(), bytes);
    // The first half keeps the RIFF header, whose size field still describes the whole file, so
    // the file is shorter than it claims.
    WriteBytes(CutShort(), bytes.substr(0, bytes.size() / 2));
    // The RIFF header and size intact, the first list chunk overwritten: only a real load can
    // tell, and FluidSynth then tries its other loaders, which report through GLib.
    std::string corrupt = bytes;
    // Bytes 0 to 11 are the RIFF tag, the size and the form type. Replacing 16 bytes by 16 from
    // offset 12 leaves the file length matching the header.
    corrupt.replace(12, 16, std::string(16, 'X'));
    WriteBytes(Corrupt(), corrupt);
    // Begins with the right tag, but bytes 8 to 11, where the form type belongs, read " not".
    WriteBytes(NotASoundFont(), "RIFF but not a SoundFont");
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, and `dir_` is then still empty
    // if no directory was made.
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
  }

  std::string Whole() const { return (dir_ / "whole.sf2").string(); }
  // The damaged copies carry ordinary default names, so a lookup that judged by name alone would
  // accept them.
  std::string CutShort() const { return (dir_ / "default-GM.sf2").string(); }
  std::string Corrupt() const { return (dir_ / "default-GM.sf3").string(); }
  std::string NotASoundFont() const { return (dir_ / "notes.sf2").string(); }
  std::string Missing() const { return (dir_ / "missing.sf2").string(); }

  fs::path dir_;
};

// Each damaged copy must get its own message, which shows how far the check came: the form of the
// file, its length, then a real load. nullopt means no problem was found.
TEST_F(SoundFontLookupTest, TellsADamagedSoundFontFromAWholeOne) {
  EXPECT_EQ(SoundFontProblem(Whole()), std::nullopt);
  EXPECT_EQ(SoundFontProblem(CutShort()), "SoundFont file cut short");
  EXPECT_EQ(SoundFontProblem(Corrupt()), "not a SoundFont FluidSynth can load");
  EXPECT_EQ(SoundFontProblem(NotASoundFont()), "not a SoundFont file");
}

// Each case lists candidates in order and the path expected back. The longest one puts a missing
// file, a directory and all three damaged files before the whole one, so none of them may end the
// search.
TEST_F(SoundFontLookupTest, TakesTheFirstCandidateThatLoadsAndPrintsNothing) {
  const struct {
    const char* what;
    std::vector<std::string> candidates;
    std::optional<std::string> found;
  } cases[] = {
      {"a whole one first", {Whole(), CutShort()}, Whole()},
      {"past one cut short", {CutShort(), Whole()}, Whole()},
      {"past one that does not load", {Corrupt(), Whole()}, Whole()},
      {"past everything else",
       {Missing(), dir_.string(), NotASoundFont(), CutShort(), Corrupt(), Whole()},
       Whole()},
      {"none whole", {Missing(), CutShort(), Corrupt()}, std::nullopt},
      {"no candidates", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const std::optional<std::string> found = FindGeneralMidiSoundFont(c.candidates);
    // Both captures end before the expectations, so that a failure message from the test itself is
    // printed and not swallowed.
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(errors, "");
  }
}

// The synthesizer a SoundFont was checked with is handed out once, to the first who asks at its
// rate; everyone else gets a synthesizer of their own with the SoundFont loaded.
TEST_F(SoundFontLookupTest, TheCheckingSynthesizerPlaysFirstAtItsRate) {
  // std::get throws if the load succeeded after all, so this line also checks that an error came
  // back.
  EXPECT_EQ(std::get<std::string>(LoadSoundFont(CutShort(), 48000)), "SoundFont file cut short");
  auto loaded = LoadSoundFont(Whole(), 48000);
  // The message on the right is evaluated only when the assertion fails; on success std::get would
  // throw, as the variant then holds no string.
  ASSERT_TRUE(std::holds_alternative<LoadedSoundFont>(loaded)) << std::get<std::string>(loaded);
  // The address is noted before the move hands the synthesizer over, so that it can be recognized
  // among those made later.
  fluid_synth_t* checked = std::get<LoadedSoundFont>(loaded).synth.synth.get();
  SoundFontSynths synths(std::move(std::get<LoadedSoundFont>(loaded)));
  EXPECT_EQ(synths.Path(), Whole());

  const auto rateOf = [](const LoadedSynth& synth) {
    double rate = 0;
    fluid_settings_getnum(synth.settings.get(), "synth.sample-rate", &rate);
    return rate;
  };
  // Asking at 44100 first shows that a request at another rate does not use up the checked
  // synthesizer: the first at 48000 still gets it, and the second does not. All three results stay
  // alive to the end, so their addresses can be compared.
  auto atAnotherRate = synths.Make(44100);
  auto first = synths.Make(48000);
  auto second = synths.Make(48000);
  for (const auto* made : {&atAnotherRate, &first, &second}) {
    ASSERT_TRUE(std::holds_alternative<LoadedSynth>(*made)) << std::get<std::string>(*made);
    // Exactly one SoundFont shows that each synthesizer is ready to play and that the checked one
    // was not loaded a second time.
    EXPECT_EQ(fluid_synth_sfcount(std::get<LoadedSynth>(*made).synth.get()), 1);
  }
  EXPECT_NE(std::get<LoadedSynth>(atAnotherRate).synth.get(), checked);
  EXPECT_EQ(rateOf(std::get<LoadedSynth>(atAnotherRate)), 44100);
  EXPECT_EQ(std::get<LoadedSynth>(first).synth.get(), checked);
  EXPECT_NE(std::get<LoadedSynth>(second).synth.get(), checked);
  EXPECT_EQ(rateOf(std::get<LoadedSynth>(second)), 48000);
}

TEST(SoundFontCandidatesTest, TheCompressedDefaultFollowsTheDefault) {
  const std::vector<std::string> candidates = GeneralMidiSoundFontCandidates();
  const auto compressed =
      std::find(candidates.begin(), candidates.end(), "/usr/share/sounds/sf3/default-GM.sf3");
  // These two must stop the test when they fail, since the entry before `compressed` is read next.
  ASSERT_NE(compressed, candidates.end());
  ASSERT_NE(compressed, candidates.begin());
  // Only file names are compared here, so the neighbour may be in any directory. The next entry
  // must not be another default-GM.sf2, which would put the compressed one ahead of an
  // uncompressed default.
  EXPECT_EQ(fs::path(*(compressed - 1)).filename(), "default-GM.sf2");
  EXPECT_NE(fs::path(*(compressed + 1)).filename(), "default-GM.sf2");
  EXPECT_EQ(candidates.front(), "/usr/share/sounds/sf2/default-GM.sf2");
}

}  // namespace
