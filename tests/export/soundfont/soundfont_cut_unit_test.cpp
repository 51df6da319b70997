// What the cut keeps of a small SoundFont (fuzz/seeds.py builds it): a piano of two key ranges,
// the upper one a stereo pair, and a drum kit with a sample in ROM and one whose data lies past
// the file's.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "export/soundfont/soundfont_cut.h"

namespace {

std::string Seed(const char* name) {
  std::ifstream in(std::string(VELMORA_SOUNDFONT_SEEDS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a list of the preset data (presets, instruments or samples), the closing record's
// left out.
std::vector<std::string> NamesIn(const std::string& font, const char* list, size_t recordSize) {
  const size_t at = font.find(list);
  EXPECT_NE(at, std::string::npos) << list;
  const size_t size = static_cast<uint8_t>(font[at + 4]) | static_cast<uint8_t>(font[at + 5]) << 8;
  std::vector<std::string> names;
  for (size_t record = at + 8; record + 2 * recordSize <= at + 8 + size; record += recordSize) {
    names.push_back(font.substr(record, 20).c_str());
  }
  return names;
}

TEST(SoundFontCut, KeepsWhatTheNotesReach) {
  const std::string whole = Seed("piano-and-drums");
  const struct {
    const char* what;
    std::vector<PresetNotes> presets;
    std::vector<std::string> presetNames, instruments, samples;
  } cases[] = {
      {"a low piano note", {{0, 0, {{30, 100}}}}, {"Piano"}, {"Low"}, {"s0"}},
      {"a high one: both sides of the pair",
       {{0, 0, {{100, 1}}}},
       {"Piano"},
       {"High"},
       {"s1", "s2"}},
      {"low and high",
       {{0, 0, {{30, 100}, {100, 100}}}},
       {"Piano"},
       {"Low", "High"},
       {"s0", "s1", "s2"}},
      {"the kick", {{128, 0, {{36, 90}}}}, {"Drums"}, {"Kit"}, {"s3"}},
      {"the ROM sample and the one past the data sound nothing",
       {{128, 0, {{38, 90}, {42, 90}}}},
       {"Drums"},
       {"Kit"},
       {}},
      {"a preset asked for but played with no note", {{0, 0, {}}}, {"Piano"}, {}, {}},
      {"a preset the font lacks", {{0, 9, {{60, 100}}}}, {}, {}, {}},
      {"velocity 0 reaches no drum zone", {{128, 0, {{36, 0}}}}, {"Drums"}, {}, {}},
  };
  for (const auto& test : cases) {
    const Result<CutSoundFont> cut = CutSoundFontFor(MemorySource(whole), test.presets);
    ASSERT_TRUE(cut.ok()) << test.what;
    const std::string& bytes = cut.value().bytes;
    EXPECT_EQ(NamesIn(bytes, "phdr", 38), test.presetNames) << test.what;
    EXPECT_EQ(NamesIn(bytes, "inst", 22), test.instruments) << test.what;
    EXPECT_EQ(NamesIn(bytes, "shdr", 46), test.samples) << test.what;
  }
}

// The kept samples' points are the whole file's, each with the 46 after it.
TEST(SoundFontCut, CopiesTheSamplesPointsAndTheirGuardPoints) {
  const std::string whole = Seed("piano-and-drums");
  const Result<CutSoundFont> cut = CutSoundFontFor(MemorySource(whole), {{128, 0, {{36, 90}}}});
  ASSERT_TRUE(cut.ok());
  const std::string& bytes = cut.value().bytes;
  const size_t wholeData = whole.find("smpl") + 8;
  const size_t cutData = bytes.find("smpl") + 8;
  // Sample s3 starts at point 3 * 146 of the whole and first in the cut.
  EXPECT_EQ(bytes.substr(cutData - 4, 4), std::string("\x24\x01\0\0", 4));  // 146 points, 292 bytes
  EXPECT_EQ(bytes.substr(cutData, 146 * 2), whole.substr(wholeData + 3 * 146 * 2, 146 * 2));
}

TEST(SoundFontCut, ReadsACompressedFontWithoutItsPadByte) {
  const Result<CutSoundFont> cut =
      CutSoundFontFor(MemorySource(Seed("compressed")), {{0, 0, {{30, 100}}}});
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(NamesIn(cut.value().bytes, "shdr", 46), std::vector<std::string>{"s0"});
}

}  // namespace
