// The SoundFont cut down to what the song plays: FluidSynth plays the song from it sample for
// sample as from the whole file, and a damaged file gives a reason.

#include "export/soundfont/soundfont_cut.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "arranger/arranger.h"
#include "arranger/midi.h"
#include "export/audio/audio_render.h"
#include "export/soundfont/presets_played.h"
#include "sequencer/sequencer.h"
#include "tests/support/error_of.h"

namespace {

namespace fs = std::filesystem;

const char* const SMALL_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const char* const LARGE_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// A file of its own, removed at the end of the test.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& bytes) {
    std::string pattern = (fs::temp_directory_path() / "velmora-cut-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TemporaryFile() { fs::remove(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<PresetNotes> SongPresets(const std::vector<MidiEvent>& events,
                                     const std::string& font) {
  const Result<std::vector<PresetNotes>> presets = PresetsPlayed(events, font);
  if (!presets.ok()) {
    ADD_FAILURE() << presets.error();
    return {};
  }
  return presets.value();
}

std::string CutOf(const std::string& font, const std::vector<PresetNotes>& presets) {
  const Result<SoundFontSource> source = FileSource(font);
  if (!source.ok()) {
    ADD_FAILURE() << source.error();
    return {};
  }
  const Result<CutSoundFont> cut = CutSoundFontFor(source.value(), presets);
  if (!cut.ok()) {
    ADD_FAILURE() << cut.error();
    return {};
  }
  return cut.value().bytes;
}

std::vector<float> Render(const std::vector<MidiEvent>& events, const std::string& font) {
  std::vector<float> samples;
  const auto problem = ErrorOf(RenderEvents(
      events, font,
      [&](const float* frames, size_t count) -> Result<void> {
        samples.insert(samples.end(), frames, frames + count * AUDIO_CHANNELS);
        return Done();
      },
      [](double) {}));
  EXPECT_EQ(problem, std::nullopt);
  return samples;
}

// Every SoundFont the song is heard with here: the one the set-up installs, and the large General
// MIDI one where it is installed (`apt-get install fluid-soundfont-gm`).
class SongWithCutSoundFont : public ::testing::TestWithParam<const char*> {};

TEST_P(SongWithCutSoundFont, PlaysSampleForSampleAsTheWholeOne) {
  const std::string font = GetParam();
  if (!fs::exists(font)) {
    GTEST_SKIP() << font << " is not installed";
  }
  const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  const std::vector<PresetNotes> presets = SongPresets(events, font);
  const std::string cut = CutOf(font, presets);
  ASSERT_FALSE(cut.empty());
  const uintmax_t wholeSize = fs::file_size(font);
  std::cout << font << ": " << wholeSize << " bytes whole, " << cut.size() << " cut\n";
  // The song plays a small part of any General MIDI font.
  EXPECT_LT(cut.size(), wholeSize / 2);

  const TemporaryFile cutFile(cut);
  const std::vector<float> whole = Render(events, font);
  const std::vector<float> fromCut = Render(events, cutFile.Path());
  ASSERT_EQ(fromCut.size(), whole.size());
  size_t firstDifference = 0;
  while (firstDifference < whole.size() &&
         std::memcmp(&whole[firstDifference], &fromCut[firstDifference], sizeof(float)) == 0) {
    ++firstDifference;
  }
  EXPECT_EQ(firstDifference, whole.size()) << "first differs at frame " << firstDifference / 2;

  // What the song plays of the cut is all of it: cut again, it is the same file.
  EXPECT_EQ(CutOf(cutFile.Path(), SongPresets(events, cutFile.Path())), cut);
}

INSTANTIATE_TEST_SUITE_P(GeneralMidiSoundFonts, SongWithCutSoundFont,
                         ::testing::Values(SMALL_FONT, LARGE_FONT,
                                           "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"));

TEST(PresetsPlayed, AreThoseFluidSynthSelectsWithItsFallbacks) {
  if (!fs::exists(SMALL_FONT)) {
    GTEST_SKIP() << SMALL_FONT << " is not installed";
  }
  // The percussion channel plays the drum kit of bank 128; a bank the font lacks falls back to
  // bank 0; a note-on of velocity 0 is a note-off and selects nothing.
  const std::vector<MidiEvent> events = {
      {0, CONTROL_CHANGE, 0, 7, 3},        {0, PROGRAM_CHANGE, 40, 0, 3},
      {0, PROGRAM_CHANGE, 11, 0, 4},       {10, NOTE_ON, 60, 100, 3},
      {10, NOTE_ON, 36, 90, DRUM_CHANNEL}, {20, NOTE_ON, 61, 0, 4},
  };
  const std::vector<PresetNotes> presets = SongPresets(events, SMALL_FONT);
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].bank, 0);
  EXPECT_EQ(presets[0].program, 40);
  EXPECT_EQ(presets[0].notes, (std::vector<KeyVelocity>{{60, 100}}));
  EXPECT_EQ(presets[1].bank, 128);
  EXPECT_EQ(presets[1].program, 0);
  EXPECT_EQ(presets[1].notes, (std::vector<KeyVelocity>{{36, 90}}));
}

// Where a chunk's name first stands in the file, and where its payload starts.
size_t PayloadOf(const std::string& bytes, const char* id) {
  const size_t at = bytes.find(id);
  EXPECT_NE(at, std::string::npos) << id;
  return at + 8;
}

size_t Size32(const std::string& bytes, size_t at) {
  size_t size = 0;
  for (int i = 3; i >= 0; --i) {
    size = size << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  }
  return size;
}

void Put16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

TEST(SoundFontCut, GivesAReasonForADamagedFile) {
  if (!fs::exists(SMALL_FONT)) {
    GTEST_SKIP() << SMALL_FONT << " is not installed";
  }
  // A small SoundFont to damage: one note of the piano.
  const std::vector<PresetNotes> piano = {{0, 0, {{60, 100}}}};
  const std::string small = CutOf(SMALL_FONT, piano);
  ASSERT_FALSE(small.empty());
  const size_t phdr = PayloadOf(small, "phdr");
  const size_t pgen = PayloadOf(small, "pgen");
  const size_t shdr = PayloadOf(small, "shdr");

  const struct {
    const char* what;
    std::string bytes;
    std::string problem;
  } cases[] = {
      {"nothing", "", "not a SoundFont file"},
      {"the header alone", std::string("RIFF\x04\0\0\0sfbk", 12),
       "damaged SoundFont (no INFO list)"},
      {"cut in its samples", small.substr(0, small.size() / 2), "SoundFont file cut short"},
      {"cut by one byte", small.substr(0, small.size() - 1), "SoundFont file cut short"},
      {"a preset's zones past the zones",
       [&] {
         std::string b = small;
         Put16(b, phdr + 24, 0x7FFF);
         return b;
       }(),
       "damaged SoundFont (the presets' zones out of order)"},
      {"an instrument that is not there",
       [&] {
         std::string b = small;
         // The generator that names the piano's instrument.
         for (size_t at = pgen; at < pgen + Size32(b, pgen - 4); at += 4) {
           if (b[at] == 41 && b[at + 1] == 0) {
             Put16(b, at + 2, 500);
           }
         }
         return b;
       }(),
       "damaged SoundFont (a preset zone names no instrument)"},
      {"a list not in whole records",
       [&] {
         std::string b = small;
         Put16(b, shdr - 4, static_cast<uint16_t>(static_cast<uint8_t>(b[shdr - 4]) - 2));
         return b;
       }(),
       "damaged SoundFont (the 'shdr' list is not whole records)"},
      {"a chunk past its list",
       [&] {
         std::string b = small;
         Put16(b, phdr - 2, 0x7FFF);
         return b;
       }(),
       "damaged SoundFont (the chunk 'phdr' runs past its list)"},
  };
  for (const auto& test : cases) {
    const Result<CutSoundFont> cut = CutSoundFontFor(MemorySource(test.bytes), piano);
    ASSERT_FALSE(cut.ok()) << test.what;
    EXPECT_EQ(cut.error(), test.problem) << test.what;
  }
}

TEST(SoundFontCut, LeavesOutASampleWhoseDataIsNotInTheFile) {
  if (!fs::exists(SMALL_FONT)) {
    GTEST_SKIP() << SMALL_FONT << " is not installed";
  }
  const std::vector<PresetNotes> piano = {{0, 0, {{60, 100}}}};
  std::string small = CutOf(SMALL_FONT, piano);
  ASSERT_FALSE(small.empty());
  // The first sample ends past the data: a synthesizer plays nothing of it, nor does the cut.
  const size_t shdr = PayloadOf(small, "shdr");
  Put16(small, shdr + 26, 0x7FFF);
  const Result<CutSoundFont> cut = CutSoundFontFor(MemorySource(small), piano);
  ASSERT_TRUE(cut.ok()) << cut.error();
  const std::string& bytes = cut.value().bytes;
  EXPECT_LT(bytes.size(), small.size());
  const TemporaryFile file(bytes);
  EXPECT_TRUE(PresetsPlayed({}, file.Path()).ok());
}

}  // namespace
