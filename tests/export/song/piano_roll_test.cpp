/*
 * Checks the piano roll in two stages. The first tests call the calculations behind the picture
 * directly: notes in milliseconds, the number of bars, opacity, and the lanes of instruments
 * sharing a key. The others build the SVG from a small song and read it back as text, with
 * DrawnNotes and Elements turning tags into attribute maps whose coordinates are then compared.
 * They rely on the data- attributes of the system groups for the edges of the music and on the
 * order in which elements are written.
 */
#include "export/song/piano_roll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The tuple gives a note's values one equality test, and a failed comparison prints them together.
auto Fields(const RollNote& n) {
  return std::tuple(n.channel, n.key, n.velocity, n.startMs, n.endMs);
}

// The size check must come first and be fatal, because the loop indexes both lists by the length
// of actual. It leaves just this function, so the caller goes on to its next case.
void ExpectNotes(const std::vector<RollNote>& actual, const std::vector<RollNote>& expected,
                 const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(Fields(actual[i]), Fields(expected[i])) << what << ", note " << i;
  }
}

// Note times are in sixteenths of 142 ms: start 2 and length 1 become 284 to 426. Notes with equal
// starts must keep their given order, so a sort has to be stable. A length below zero counts as
// zero. In the last case the start is 15123124 * 142 = 2147483608, and two more sixteenths would
// pass the 32-bit limit, so the end stops at 2147483647.
TEST(RollNotes, AreTheSongsNotesInTheOrderTheyAreStruck) {
  const struct {
    const char* what;
    std::vector<Note> notes;
    std::vector<RollNote> expected;
  } cases[] = {
      {"nothing", {}, {}},
      {"one note", {{0, 60, 100, 0, 2}}, {{0, 60, 100, 0, 284}}},
      {"by start, at one instant in the song's order",
       {{1, 64, 90, 2, 1}, {0, 60, 100, 0, 2}, {9, 36, 40, 2, 1}, {0, 62, 80, 0, 1}},
       {{0, 60, 100, 0, 284}, {0, 62, 80, 0, 142}, {1, 64, 90, 284, 426}, {9, 36, 40, 284, 426}}},
      {"a note of no length, and one of less",
       {{0, 60, 100, 3, 0}, {0, 62, 100, 4, -2}},
       {{0, 60, 100, 426, 426}, {0, 62, 100, 568, 568}}},
      {"times beyond the clock saturate",
       {{0, 60, 100, 2147483647 / 142, 2}},
       {{0, 60, 100, 2147483647 / 142 * 142, 2147483647}}},
  };
  for (const auto& c : cases) {
    ExpectNotes(RollNotes({{}, c.notes}), c.expected, c.what);
  }
}

// A bar is 16 sixteenths, and the latest end is rounded up to whole bars: 15 + 2 = 17 gives 2, and
// 400 + 1 = 401 gives 26. With no notes, or an end at or before zero, one bar remains. In the last
// case the end is 4294967294, so the sum needs more than 32 bits before it is divided into
// 268435456 bars.
TEST(BarCount, CoversTheLastNote) {
  const struct {
    std::vector<Note> notes;
    int32_t bars;
  } cases[] = {
      {{}, 1},
      {{{0, 60, 100, 0, 0}}, 1},
      {{{0, 60, 100, 0, 16}}, 1},
      {{{0, 60, 100, 15, 2}}, 2},
      {{{0, 60, 100, 400, 1}, {0, 60, 100, 0, 2}}, 26},
      {{{0, 60, 100, -4, 2}}, 1},
      {{{0, 60, 100, 2147483647, 2147483647}}, 268435456},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BarCount({{}, c.notes}), c.bars) << c.bars;
  }
}

// The search resumes one character after a match, not after its whole length, so overlapping
// matches are counted too.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Velocities outside 0 to 127 are held to the nearer end, so -5 looks like 0 and 300 like 127. The
// lower bound of 0.2 keeps even velocity 0 from fading out.
TEST(VelocityOpacity, LouderIsMoreSolidAndSoftStaysVisible) {
  EXPECT_DOUBLE_EQ(VelocityOpacity(127), 1.0);
  EXPECT_GT(VelocityOpacity(0), 0.2);
  EXPECT_LT(VelocityOpacity(40), VelocityOpacity(100));
  EXPECT_DOUBLE_EQ(VelocityOpacity(-5), VelocityOpacity(0));
  EXPECT_DOUBLE_EQ(VelocityOpacity(300), VelocityOpacity(127));
}

// Lanes follow channel order, while the results follow the order of the notes given. In the
// long-note case, channels 0 and 2 do not meet, but both overlap channel 1, which runs from 0 to
// 1000. The three therefore form one stretch with a count of 3, and channel 1, listed first, gets
// index 1. A note that starts just as another ends does not join its stretch.
TEST(ShareKeyRows, GivesEachInstrumentOnAKeyALaneOfItsOwn) {
  using Lanes = std::vector<std::pair<int32_t, int32_t>>;  // index, count
  const struct {
    const char* what;
    std::vector<RollNote> notes;
    Lanes lanes;
  } cases[] = {
      {"a note alone", {{0, 60, 100, 0, 284}}, {{0, 1}}},
      {"two instruments at once, in channel order",
       {{3, 60, 100, 142, 284}, {0, 60, 100, 0, 568}},
       {{1, 2}, {0, 2}}},
      {"one ends as the other starts: no overlap",
       {{0, 60, 100, 0, 142}, {1, 60, 100, 142, 284}},
       {{0, 1}, {0, 1}}},
      {"other keys do not count", {{0, 60, 100, 0, 284}, {1, 61, 100, 0, 284}}, {{0, 1}, {0, 1}}},
      {"a long note joins those it overlaps into one stretch",
       {{1, 60, 100, 0, 1000}, {0, 60, 100, 100, 200}, {2, 60, 100, 800, 900}},
       {{1, 3}, {0, 3}, {2, 3}}},
      {"one instrument overlapping itself keeps one lane",
       {{0, 60, 100, 0, 284}, {0, 60, 100, 142, 426}},
       {{0, 1}, {0, 1}}},
      {"drums have rows of their own",
       {{9, 42, 100, 0, 284}, {0, 42, 100, 0, 284}},
       {{0, 1}, {0, 1}}},
      {"a note of no length still shares its moment",
       {{0, 60, 100, 142, 142}, {1, 60, 100, 0, 284}},
       {{0, 2}, {1, 2}}},
  };
  for (const auto& c : cases) {
    const std::vector<KeyLane> lanes = ShareKeyRows(c.notes);
    Lanes actual;
    for (const KeyLane& lane : lanes) {
      actual.emplace_back(lane.index, lane.count);
    }
    EXPECT_EQ(actual, c.lanes) << c.what;
  }
}

// ---- The picture, read back ----

using Attributes = std::map<std::string, std::string>;

Attributes AttributesOf(const std::string& tag) {
  // The named raw-string delimiter is needed because the pattern itself contains a bracket
  // followed by a quote, which would end a plain raw string. The hyphen in the name group lets
  // data-start-ms match as one name. The expression is static so that it is compiled once for the
  // many tags read.
  static const std::regex attribute(R"re(([\w-]+)="([^"]*)")re");
  Attributes attributes;
  for (auto it = std::sregex_iterator(tag.begin(), tag.end(), attribute);
       it != std::sregex_iterator(); ++it) {
    attributes[(*it)[1]] = (*it)[2];
  }
  return attributes;
}

// A missing attribute is reported as a failure and read as 0, so the test can go on. The check is
// not fatal because a fatal one cannot be used in a function that returns a value. Text that does
// not start with a number makes std::stod throw.
double Num(const Attributes& attributes, const std::string& name) {
  const auto it = attributes.find(name);
  EXPECT_NE(it, attributes.end()) << name;
  return it == attributes.end() ? 0.0 : std::stod(it->second);
}

// A note is one group however many rectangles it takes; one that crosses a system break has a
// rectangle in each of the two systems.
struct DrawnNote {
  Attributes group;  // the note's <g>
  std::string title;
  std::vector<Attributes> rects;
};

// Returns the notes in the order they stand in the SVG. Each group is taken to end at the first
// closing tag after it, so this reading holds as long as no group is nested inside a note.
std::vector<DrawnNote> DrawnNotes(const std::string& svg) {
  std::vector<DrawnNote> notes;
  for (size_t at = svg.find("<g class=\"note "); at != std::string::npos;
       at = svg.find("<g class=\"note ", at + 1)) {
    const size_t end = svg.find("</g>", at);
    const std::string element = svg.substr(at, end - at);
    DrawnNote note;
    note.group = AttributesOf(element.substr(0, element.find('>')));
    const size_t title = element.find("<title>");
    if (title != std::string::npos) {
      // 7 is the length of the opening title tag, skipped at the front and taken off the length as
      // well.
      note.title = element.substr(title + 7, element.find("</title>") - title - 7);
    }
    for (size_t rect = element.find("<rect"); rect != std::string::npos;
         rect = element.find("<rect", rect + 1)) {
      note.rects.push_back(AttributesOf(element.substr(rect, element.find("/>", rect) - rect)));
    }
    notes.push_back(note);
  }
  return notes;
}

// Reads the start tag alone, up to the first closing angle bracket, so an attribute value
// containing that character would cut the list short.
std::vector<Attributes> Elements(const std::string& svg, const std::string& start) {
  std::vector<Attributes> elements;
  for (size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
    elements.push_back(AttributesOf(svg.substr(at, svg.find('>', at) - at)));
  }
  return elements;
}

// A song of these notes, with these programs.
Song SongOf(std::vector<Note> notes, std::map<int32_t, int32_t> programs = {}) {
  return {std::move(programs), std::move(notes)};
}

// The flute's 17 sixteenths run one past the first bar, which is why two bar numbers are expected.
// The two drum keys are one instrument and share a legend entry, but their rows are labelled
// separately.
TEST(BuildPianoRoll, OneShapePerNoteAndANumberPerBar) {
  const std::string svg = BuildPianoRoll(
      SongOf({{4, 72, 100, 0, 17}, {9, 36, 40, 0, 2}, {9, 42, 40, 2, 14}}, {{4, 73}}));
  EXPECT_EQ(Count(svg, "class=\"note ch4\""), 1u);
  EXPECT_EQ(Count(svg, "class=\"note ch9\""), 2u);
  EXPECT_EQ(Count(svg, "class=\"bar-number\""), 2u);
  EXPECT_EQ(Count(svg, "class=\"legend-entry "), 2u);
  EXPECT_NE(svg.find(">Flute<"), std::string::npos);
  EXPECT_NE(svg.find(">Bass Drum 1<"), std::string::npos);
  EXPECT_NE(svg.find(">Closed Hi-Hat<"), std::string::npos);
  EXPECT_NE(svg.find(">C5<"), std::string::npos);  // the flute's octave, key 72
}

TEST(BuildPianoRoll, FitsTheWidthItIsShownIn) {
  const std::string svg = BuildPianoRoll(SongOf({{0, 60, 100, 0, 4}}));
  const Attributes root = Elements(svg, "<svg ").at(0);
  EXPECT_EQ(root.at("width"), "100%");
  EXPECT_EQ(root.count("height"), 0u) << "a fixed height would not scale with the width";
  std::istringstream viewBox(root.at("viewBox"));
  double x = -1, y = -1, width = 0, height = 0;
  viewBox >> x >> y >> width >> height;
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  // Text of 13 units is about 15 px when the picture is 1920 px wide.
  EXPECT_LE(width, 1700);
  EXPECT_GT(height, 0);
}

// The length is rounded to the nearest second: 17 * 142 = 2414 ms shows as 0:02, and 4 * 142 = 568
// ms shows as 0:01, which neither cutting off nor rounding up would give for both. The tempo is
// 60000 / 568, about 105.6.
TEST(BuildPianoRoll, HeadingNamesSongKeyTempoAndLength) {
  const Song song = SongOf({{0, 60, 100, 0, 17}});  // 2414 ms, 2 bars
  const std::string svg = BuildPianoRoll(song, {{"Velmora", "B major"}});
  EXPECT_NE(svg.find(">Velmora</text>"), std::string::npos);
  EXPECT_NE(svg.find("B major \u00B7 4/4 \u00B7 142 ms per sixteenth (105.6 quarter notes a "
                     "minute) \u00B7 2 bars, 0:02"),
            std::string::npos)
      << svg.substr(0, 1200);
  EXPECT_NE(svg.find("<title>Velmora \u2014 piano roll</title>"), std::string::npos);
  EXPECT_NE(BuildPianoRoll(SongOf({{0, 60, 100, 0, 4}})).find("1 bar, 0:01"), std::string::npos);
}

// Two bars have three edges, and each bar has three beat lines inside it, for beats 2, 3 and 4.
// Taking beats[1] as beat 3 of the first bar depends on the lines being written from left to
// right.
TEST(BuildPianoRoll, BarLinesWithBeatLinesBetween) {
  const std::string svg = BuildPianoRoll(SongOf({{0, 60, 100, 0, 32}}));  // two bars
  EXPECT_EQ(Count(svg, "class=\"bar-line\""), 3u);
  EXPECT_EQ(Count(svg, "class=\"beat-line\""), 6u);
  const auto bars = Elements(svg, "<line class=\"bar-line\"");
  const auto beats = Elements(svg, "<line class=\"beat-line\"");
  // A beat line halves the distance between bar lines at beat 3.
  EXPECT_NEAR(Num(beats[1], "x1"), (Num(bars[0], "x1") + Num(bars[1], "x1")) / 2, 0.01);
}

// The note's last sixteenth ends exactly on the final bar line, so the song has just the given
// number of bars. The counts fit at most 14 bars to a system: 14 take one, 15 need a second, and
// 29 need a third because two hold 28.
TEST(BuildPianoRoll, ALongSongWrapsOntoSystemsOfWholeBars) {
  const std::pair<int32_t, size_t> cases[] = {{1, 1}, {14, 1}, {15, 2}, {26, 2}, {29, 3}};
  for (const auto& [bars, systems] : cases) {
    const std::string svg = BuildPianoRoll(SongOf({{0, 60, 100, bars * 16 - 4, 4}}));
    const std::vector<Attributes> found = Elements(svg, "<g class=\"system\"");
    ASSERT_EQ(found.size(), systems) << bars << " bars";
    EXPECT_EQ(Count(svg, "class=\"bar-number\""), static_cast<size_t>(bars));
    // Consecutive stretches of whole bars, one under the other, all starting at one x.
    int64_t expectedStart = 0;
    // Each system must start where the one before it ended, so expectedStart carries the end time
    // from one turn to the next. After the loop it must equal the length of the song, which shows
    // that no bar was dropped or drawn twice.
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(Num(found[i], "data-start-ms"), expectedStart) << bars << " bars, system " << i;
      expectedStart = static_cast<int64_t>(Num(found[i], "data-end-ms"));
      EXPECT_EQ(expectedStart % (16 * MS_PER_TICK), 0);
      EXPECT_EQ(Num(found[i], "data-x0"), Num(found[0], "data-x0"));
      if (i > 0) {
        EXPECT_GT(Num(found[i], "data-top"), Num(found[i - 1], "data-bottom"));
      }
    }
    EXPECT_EQ(expectedStart, int64_t{bars} * 16 * MS_PER_TICK);
  }
}

// Each note ends at the very moment the next one starts, so widths drawn to full length would
// merge into one bar. The rectangles must leave a gap of more than 0.9 units.
TEST(BuildPianoRoll, AKeyStruckAgainShowsAsTwoNotes) {
  const std::string svg =
      BuildPianoRoll(SongOf({{0, 60, 100, 0, 1}, {0, 60, 100, 1, 1}, {0, 60, 100, 2, 4}}));
  const std::vector<DrawnNote> notes = DrawnNotes(svg);
  ASSERT_EQ(notes.size(), 3u);
  for (size_t i = 0; i + 1 < notes.size(); ++i) {
    const Attributes& first = notes[i].rects.at(0);
    const Attributes& next = notes[i + 1].rects.at(0);
    EXPECT_EQ(Num(first, "y"), Num(next, "y"));
    EXPECT_LT(Num(first, "x") + Num(first, "width"), Num(next, "x") - 0.9) << "note " << i;
  }
}

// Channel 1 sounds from 2 to 4 within channel 0's 0 to 8, so the key's row is split into two
// lanes. The height checks keep the split from being met by shapes too thin to see.
TEST(BuildPianoRoll, InstrumentsSharingAKeyAreBothSeen) {
  const std::string svg = BuildPianoRoll(SongOf({{0, 60, 100, 0, 8}, {1, 60, 100, 2, 2}}));
  const std::vector<DrawnNote> notes = DrawnNotes(svg);
  ASSERT_EQ(notes.size(), 2u);
  const Attributes& piano = notes[0].rects.at(0);
  const Attributes& strings = notes[1].rects.at(0);
  // One above the other within the key's row, neither covering the other.
  EXPECT_LE(Num(piano, "y") + Num(piano, "height"), Num(strings, "y"));
  EXPECT_GT(Num(piano, "height"), 1.0);
  EXPECT_GT(Num(strings, "height"), 1.0);
}

// The titles come in the order the notes are struck, not the order given. Start 20 is one bar of
// 16 plus 4, hence bar 2, beat 2; start 2 is half a beat into the song, hence beat 1½. Channel 5
// has no program and takes the name of program 0.
TEST(BuildPianoRoll, TooltipsNameInstrumentNoteBarAndBeat) {
  const Song song = SongOf({{4, 73, 100, 20, 2}, {9, 36, 40, 0, 1}, {5, 60, 90, 2, 1}}, {{4, 73}});
  const std::vector<DrawnNote> notes = DrawnNotes(BuildPianoRoll(song));
  std::vector<std::string> titles;
  for (const DrawnNote& note : notes) {
    titles.push_back(note.title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "Drums: Bass Drum 1, bar 1, beat 1, velocity 40",
                        "Acoustic Grand Piano: C4, bar 1, beat 1\u00BD, velocity 90",
                        "Flute: C#5, bar 2, beat 2, velocity 100",
                    }));
}

TEST(BuildPianoRoll, VelocityShowsAsOpacity) {
  const std::vector<DrawnNote> notes =
      DrawnNotes(BuildPianoRoll(SongOf({{0, 60, 30, 0, 4}, {0, 62, 120, 4, 4}})));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_LT(Num(notes[0].group, "fill-opacity"), Num(notes[1].group, "fill-opacity"));
  EXPECT_EQ(notes[0].group.at("fill"), notes[1].group.at("fill"));
}

TEST(BuildPianoRoll, LegendSwatchesLookLikeTheNotes) {
  // Soft drums, a piano mostly loud.
  const std::string svg = BuildPianoRoll(SongOf({{9, 42, 40, 0, 1},
                                                 {9, 42, 40, 2, 1},
                                                 {9, 36, 40, 4, 1},
                                                 {0, 60, 120, 0, 4},
                                                 {0, 62, 120, 4, 4},
                                                 {0, 64, 20, 8, 4}}));
  // The look most of each channel's notes have.
  std::map<std::string, std::map<std::pair<std::string, std::string>, int>> looks;
  for (const DrawnNote& note : DrawnNotes(svg)) {
    ++looks[note.group.at("class")][{note.group.at("fill"), note.group.at("fill-opacity")}];
  }
  const std::vector<Attributes> swatches = Elements(svg, "<g class=\"legend-entry ");
  ASSERT_EQ(swatches.size(), 2u);
  for (size_t at = svg.find("<g class=\"legend-entry "); at != std::string::npos;
       at = svg.find("<g class=\"legend-entry ", at + 1)) {
    const Attributes entry = AttributesOf(svg.substr(at, svg.find('>', at) - at));
    // The swatch is the first rectangle after the entry's start tag, so it has to stand inside the
    // entry for this to read the right one.
    const size_t rect = svg.find("<rect", at);
    const Attributes swatch = AttributesOf(svg.substr(rect, svg.find("/>", rect) - rect));
    const std::string channel = entry.at("class").substr(std::string("legend-entry ").size());
    // The lookup throws if the legend names a channel with no drawn note. For the piano, two notes
    // of velocity 120 outweigh the one of 20, so the swatch takes the louder look; an average
    // would match neither.
    const auto& counts = looks.at("note " + channel);
    const auto common = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                        })->first;
    EXPECT_EQ(swatch.at("fill"), common.first) << channel;
    EXPECT_EQ(swatch.at("fill-opacity"), common.second) << channel;
  }
}

TEST(BuildPianoRoll, WithoutItsLegendTheMusicStartsHigher) {
  const Song song = SongOf({{4, 72, 100, 0, 17}, {9, 36, 40, 0, 2}}, {{4, 73}});
  RollOptions bare;
  bare.legend = false;
  const std::string with = BuildPianoRoll(song);
  const std::string without = BuildPianoRoll(song, bare);
  EXPECT_EQ(Count(without, "class=\"legend"), 0u);
  EXPECT_EQ(Count(without, "class=\"note ch4\""), 1u);
  EXPECT_LT(Num(Elements(without, "<g class=\"system\"").at(0), "data-top"),
            Num(Elements(with, "<g class=\"system\"").at(0), "data-top"));
}

// The note starts at 7 * 16 + 8 = 120 sixteenths and ends at 136, with the break at 128, so half
// of it falls on either side. The second note is there to stretch the song to 15 bars.
TEST(BuildPianoRoll, ANoteOverASystemBreakIsDrawnInBoth) {
  // 15 bars make two systems of 8 and 7; the note runs from the middle of bar 8 into bar 9.
  const std::string svg =
      BuildPianoRoll(SongOf({{0, 60, 100, 7 * 16 + 8, 16}, {0, 62, 100, 14 * 16, 16}}));
  const std::vector<Attributes> systems = Elements(svg, "<g class=\"system\"");
  ASSERT_EQ(systems.size(), 2u);
  ASSERT_EQ(Num(systems[0], "data-end-ms"), 8 * 16 * MS_PER_TICK);
  const DrawnNote note = DrawnNotes(svg).at(0);
  ASSERT_EQ(note.rects.size(), 2u);
  const Attributes& before = note.rects[0];
  const Attributes& after = note.rects[1];
  EXPECT_NEAR(Num(before, "x") + Num(before, "width"), Num(systems[0], "data-x1"), 0.01)
      << "the piece before the break runs to the end of its system";
  EXPECT_NEAR(Num(after, "x"), Num(systems[1], "data-x0"), 0.01);
  EXPECT_GT(Num(after, "y"), Num(systems[1], "data-top"));
  EXPECT_LT(Num(before, "y"), Num(systems[0], "data-bottom"));
}

// The fields given are the heading, the playhead switch, the playhead's id and the width. Width
// 100 is below the least width allowed, so the picture is drawn at MIN_ROLL_WIDTH, where one bar
// fits a system and 26 bars take 26.
TEST(BuildPianoRoll, ANarrowRollHasMoreSystemsOfFewerBarsInsideItsWidth) {
  // Width, then the systems 26 bars take.
  const std::pair<double, size_t> cases[] = {{1600, 2}, {800, 5}, {380, 13}, {100, 26}};
  const Song song = SongOf({{0, 60, 100, 26 * 16 - 4, 4}});
  for (const auto& [width, systems] : cases) {
    const std::string svg = BuildPianoRollElement(song, {{"Velmora", ""}, true, "p", width});
    const std::vector<Attributes> found = Elements(svg, "<g class=\"system\"");
    ASSERT_EQ(found.size(), systems) << width;
    const double drawn = std::max(width, MIN_ROLL_WIDTH);
    std::istringstream viewBox(Elements(svg, "<svg ").at(0).at("viewBox"));
    double x = -1, y = -1, boxWidth = 0;
    viewBox >> x >> y >> boxWidth;
    EXPECT_EQ(boxWidth, drawn);
    for (const Attributes& system : found) {
      EXPECT_LE(Num(system, "data-x1"), drawn) << width;
    }
    // Text keeps its size: the bar numbers are as large in every width.
    EXPECT_NE(svg.find(".bar-number{fill:#555;font-size:12px}"), std::string::npos);
    EXPECT_EQ(Count(svg, "id=\"p\" class=\"playhead\""), 1u);
  }
}

// With no id given, the playhead is called "playhead". The search from position 0 accepts the tag
// at the very start alone, so an XML declaration before it would fail.
TEST(BuildPianoRoll, APlayheadOnlyWhenAskedFor) {
  const Song song = SongOf({{0, 60, 100, 0, 4}});
  EXPECT_EQ(Count(BuildPianoRoll(song), "id=\"playhead\""), 0u);
  const std::string withPlayhead = BuildPianoRollElement(song, {{}, true});
  EXPECT_EQ(Count(withPlayhead, "id=\"playhead\""), 1u);
  EXPECT_EQ(withPlayhead.rfind("<svg ", 0), 0u) << "the element alone, for a page";
}

TEST(BuildPianoRoll, EmptySongStillMakesAPicture) {
  const std::string svg = BuildPianoRoll({});
  EXPECT_EQ(Count(svg, "class=\"note "), 0u);
  EXPECT_EQ(Count(svg, "class=\"bar-number\""), 1u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

// The first note runs from -4 to 1, so the part before the song has to be cut off at data-x0. The
// second has a channel and a key above the MIDI ranges, and must still be drawn without leaving
// the system.
TEST(BuildPianoRoll, NotesOutsideTheSongAreKeptInsideThePicture) {
  // A note before the start and one far beyond any bar drawn: nothing lands outside.
  const std::string svg = BuildPianoRoll(SongOf({{0, 60, 100, -4, 5}, {20, 200, 100, 1, 1}}));
  const std::vector<Attributes> systems = Elements(svg, "<g class=\"system\"");
  ASSERT_EQ(systems.size(), 1u);
  for (const DrawnNote& note : DrawnNotes(svg)) {
    for (const Attributes& rect : note.rects) {
      EXPECT_GE(Num(rect, "x"), Num(systems[0], "data-x0"));
      // The 0.01 allows for rounding, since x, width and the system's edge are added up from
      // separately printed decimals.
      EXPECT_LE(Num(rect, "x") + Num(rect, "width"), Num(systems[0], "data-x1") + 0.01);
    }
  }
}

}  // namespace
