/*
 * Checks the way from a list of timed MIDI events to an SVG piano roll. PairNotes joins each
 * note-on with its note-off into a RollNote, BarCount finds how many bars the events fill, and
 * BuildPianoRoll draws the picture, whose text is searched for telling fragments. Events are
 * written as time, kind, key, velocity and channel, whereas notes are written as channel, key,
 * velocity, start and end. Times are in milliseconds, with 142 to a sixteenth.
 */
#include "export/piano_roll.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

// Puts the fields in a tuple of copies, so two notes can be compared with one EXPECT_EQ.
auto Fields(const RollNote& n) {
  return std::tuple(n.channel, n.key, n.velocity, n.startMs, n.endMs);
}

void ExpectNotes(const std::vector<RollNote>& actual, const std::vector<RollNote>& expected,
                 const char* what) {
  // Stops before the loop could index past the shorter list. It ends this helper alone, so the
  // caller goes on with its next case.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(Fields(actual[i]), Fields(expected[i])) << what << ", note " << i;
  }
}

// Notes come out in order of their start, not their end: the note on channel 1 ends at 142 but
// stays second. An early note-off counts only at the same time as its note-on: at 142 both give a
// note from 142 to 142, while a note-off at 0 leaves a note from 142 running to 284.
TEST(PairNotes, PutsNotesBackTogether) {
  const struct {
    const char* what;
    std::vector<MidiEvent> events;
    std::vector<RollNote> notes;
  } cases[] = {
      {"nothing", {}, {}},
      {"one note", {{0, NOTE_ON, 60, 100, 0}, {284, NOTE_OFF, 60, 0, 0}}, {{0, 60, 100, 0, 284}}},
      {"same key on two channels",
       {{0, NOTE_ON, 60, 100, 0},
        {0, NOTE_ON, 60, 90, 1},
        {142, NOTE_OFF, 60, 0, 1},
        {284, NOTE_OFF, 60, 0, 0}},
       {{0, 60, 100, 0, 284}, {1, 60, 90, 0, 142}}},
      {"a key struck again as it ends",
       {{0, NOTE_ON, 60, 100, 0},
        {142, NOTE_OFF, 60, 0, 0},
        {142, NOTE_ON, 60, 100, 0},
        {284, NOTE_OFF, 60, 0, 0}},
       {{0, 60, 100, 0, 142}, {0, 60, 100, 142, 284}}},
      {"overlapping notes of one key end oldest first",
       {{0, NOTE_ON, 60, 100, 0},
        {142, NOTE_ON, 60, 80, 0},
        {284, NOTE_OFF, 60, 0, 0},
        {426, NOTE_OFF, 60, 0, 0}},
       {{0, 60, 100, 0, 284}, {0, 60, 80, 142, 426}}},
      {"a note of no length, its note-off first",
       {{142, NOTE_OFF, 60, 0, 0},
        {142, NOTE_ON, 60, 100, 0},
        {284, NOTE_ON, 62, 100, 0},
        {426, NOTE_OFF, 62, 0, 0}},
       {{0, 60, 100, 142, 142}, {0, 62, 100, 284, 426}}},
      {"a stray note-off earlier does not end a later note",
       {{0, NOTE_OFF, 60, 0, 0}, {142, NOTE_ON, 60, 100, 0}, {284, NOTE_OFF, 60, 0, 0}},
       {{0, 60, 100, 142, 284}}},
      {"a note never ended lasts to the last event",
       {{0, NOTE_ON, 60, 100, 0}, {568, CONTROL_CHANGE, 7, 100, 0}},
       {{0, 60, 100, 0, 568}}},
      {"a velocity of 0 still starts a note, as the event list means it",
       {{0, NOTE_ON, 60, 0, 0}, {142, NOTE_OFF, 60, 0, 0}},
       {{0, 60, 0, 0, 142}}},
  };
  for (const auto& c : cases) {
    ExpectNotes(PairNotes(c.events), c.notes, c.what);
  }
}

// A bar is 16 * 142 = 2272 ms and a started bar counts whole: 2272 gives 1, 2273 gives 2. Empty
// lists and negative times still give 1. The last row lies 39 below the largest 32-bit integer, so
// rounding up by adding 2271 first would overflow in that type.
TEST(BarCount, CoversTheLastEvent) {
  const struct {
    std::vector<MidiEvent> events;
    int32_t bars;
  } cases[] = {
      {{}, 1},
      {{{0, NOTE_ON, 60, 100, 0}}, 1},
      {{{16 * 142, NOTE_OFF, 60, 0, 0}}, 1},
      {{{16 * 142 + 1, NOTE_OFF, 60, 0, 0}}, 2},
      {{{17 * 142, NOTE_OFF, 60, 0, 0}}, 2},
      {{{401 * 142, NOTE_OFF, 60, 0, 0}}, 26},
      {{{-500, NOTE_ON, 60, 100, 0}}, 1},
      {{{2147483608, NOTE_OFF, 60, 0, 0}}, 945196},
  };
  for (const auto& c : cases) {
    // back() must not be called on an empty list, so that case prints 0.
    EXPECT_EQ(BarCount(c.events), c.bars) << (c.events.empty() ? 0 : c.events.back().time);
  }
}

TEST(EscapeXml, EscapesMarkupCharacters) {
  EXPECT_EQ(EscapeXml("Guitar (nylon)"), "Guitar (nylon)");
  EXPECT_EQ(EscapeXml("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
}

// The search resumes one character after each match, so overlapping matches would count as well.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Channel 9 has two notes on different keys but a single legend entry, so the two sounding
// channels give two entries. The last event, at 2414 ms, lies past the first bar's 2272, hence two
// bar numbers.
TEST(BuildPianoRoll, OneShapePerNoteAndANumberPerBar) {
  const std::vector<MidiEvent> events = {
      {0, PROGRAM_CHANGE, 73, 0, 4}, {0, NOTE_ON, 72, 100, 4},  {0, NOTE_ON, 36, 40, 9},
      {284, NOTE_OFF, 36, 0, 9},     {284, NOTE_ON, 42, 40, 9}, {2272, NOTE_OFF, 42, 0, 9},
      {2414, NOTE_OFF, 72, 0, 4},
  };
  const std::string svg = BuildPianoRoll(events);
  EXPECT_EQ(Count(svg, "class=\"note ch4\""), 1u);
  EXPECT_EQ(Count(svg, "class=\"note ch9\""), 2u);
  EXPECT_EQ(Count(svg, "class=\"bar-number\""), 2u);
  EXPECT_EQ(Count(svg, "class=\"legend-entry "), 2u);
  EXPECT_NE(svg.find(">Flute<"), std::string::npos);
  EXPECT_NE(svg.find(">Bass Drum 1<"), std::string::npos);
  EXPECT_NE(svg.find(">Closed Hi-Hat<"), std::string::npos);
  EXPECT_NE(svg.find(">C5<"), std::string::npos);  // the flute's octave, key 72
}

// No events still make one numbered bar, in line with BarCount giving 1 for an empty list.
TEST(BuildPianoRoll, EmptyListStillMakesAPicture) {
  const std::string svg = BuildPianoRoll({});
  EXPECT_EQ(Count(svg, "class=\"note "), 0u);
  EXPECT_EQ(Count(svg, "class=\"bar-number\""), 1u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

}  // namespace
