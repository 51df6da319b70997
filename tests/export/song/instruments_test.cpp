/*
 * Checks the names given to General MIDI programs, percussion keys and channels. Three tests put
 * numbers inside and outside the named ranges to the two lookups, where an outside number must
 * come back as a numbered label. The last test hands over a mixed event list and compares the
 * resulting map from channel to name.
 */
#include "export/song/instruments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(GeneralMidiProgramName, NamesTheStandardProgramsCountedFromZero) {
  const struct {
    int32_t program;
    const char* name;
  } cases[] = {
      {0, "Acoustic Grand Piano"},
      {11, "Vibraphone"},
      {24, "Acoustic Guitar (nylon)"},
      {32, "Acoustic Bass"},
      {40, "Violin"},
      {48, "String Ensemble 1"},
      {73, "Flute"},
      {127, "Gunshot"},
      {-1, "Program -1"},
      {128, "Program 128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GeneralMidiProgramName(c.program), c.name) << c.program;
  }
}

// A number without a name would come back as "Program " and the number, so the search for that
// text catches gaps, while the set drops duplicates: 128 entries mean 128 different names.
TEST(GeneralMidiProgramName, EveryProgramHasItsOwnName) {
  std::set<std::string> names;
  for (int32_t program = 0; program < 128; ++program) {
    const std::string name = GeneralMidiProgramName(program);
    EXPECT_EQ(name.find("Program "), std::string::npos) << program;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 128u);
}

TEST(GeneralMidiDrumName, NamesThePercussionKeys) {
  const struct {
    int32_t key;
    const char* name;
  } cases[] = {
      {35, "Acoustic Bass Drum"},
      {36, "Bass Drum 1"},
      {38, "Acoustic Snare"},
      {40, "Electric Snare"},
      {42, "Closed Hi-Hat"},
      {46, "Open Hi-Hat"},
      {81, "Open Triangle"},
      {34, "Key 34"},
      {82, "Key 82"},
      {std::numeric_limits<int32_t>::min(), "Key -2147483648"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GeneralMidiDrumName(c.key), c.name) << c.key;
  }
}

// Channels 5 and 12 are absent from the expected map because neither has a NOTE_ON, while channel
// 3 plays and so gets the name of program 0.
TEST(ChannelInstrumentNames, NamesEachChannelThatPlays) {
  const std::vector<MidiEvent> events = {
      {0, CONTROL_CHANGE, 7, 127, 5},   // a channel that only sets its volume
      {0, PROGRAM_CHANGE, 40, 0, 7},    //
      {0, PROGRAM_CHANGE, 11, 0, 12},   // a program but no notes
      {0, PROGRAM_CHANGE, 0, 0, 9},     // the drum channel keeps its own name
      {0, NOTE_ON, 36, 40, 9},          //
      {0, NOTE_ON, 60, 100, 3},         // no program change: the synthesizer's first
      {142, NOTE_ON, 72, 100, 7},       //
      {142, PROGRAM_CHANGE, 73, 0, 7},  // a later change does not rename the track
  };
  const std::map<int32_t, std::string> expected = {
      {3, "Acoustic Grand Piano"}, {7, "Violin"}, {9, "Drums"}};
  EXPECT_EQ(ChannelInstrumentNames(events), expected);
}

}  // namespace
