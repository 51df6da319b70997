/*
 * Pins down the note arithmetic and the built-in tune against fixed expectations. The notation
 * tests compare N() and Ns() with tabled values, then probe octaves at the int32_t limits. For the
 * tune, Measure() walks pianoEvents once with a running tick position and reduces it to a
 * TuneShape of counts, which a table of facts then checks; the permitted notes come from N()
 * itself, so those facts lean on the notation tests. The last tests read the same global vector to
 * check its storage and to see that BuildFullOrchestra() leaves it alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "arranger/arranger.h"
#include "tune/tune.h"

namespace {

constexpr int32_t kMinOctave = std::numeric_limits<int32_t>::min();
constexpr int32_t kMaxOctave = std::numeric_limits<int32_t>::max();

// In the rows below ns is n + 1 even where n was clamped: degree 6 in octave 5 gives 59 + 9 + 60 =
// 128, so N() is 127 and Ns() 128, not 129.
struct NotationCase {
  int32_t degree;
  int32_t octave;
  int32_t n;
  int32_t ns;
};

TEST(Notation, KnownDegreesOctavesAndClamping) {
  const std::vector<NotationCase> cases = {
      // A degree outside 1..7 is middle C whatever the octave, the extreme ones included.
      {0, 0, 60, 61},
      {0, kMinOctave, 60, 61},
      {0, kMaxOctave, 60, 61},
      {8, 0, 60, 61},
      {8, 5, 60, 61},
      {8, kMinOctave, 60, 61},
      {-3, -5, 60, 61},
      {-3, 1, 60, 61},
      {-3, kMaxOctave, 60, 61},
      // The scale from B3.
      {1, 0, 59, 60},
      {1, 1, 71, 72},
      {1, -1, 47, 48},
      {7, 0, 70, 71},
      {4, -2, 40, 41},
      // Top edge: 128 clamps to 127 for N, while Ns stays one above the unclamped range.
      {6, 5, 127, 128},
      {5, 5, 126, 127},
      // Bottom edge: -1 clamps to 0.
      {1, -5, 0, 1},
      {2, -5, 1, 2},
  };
  for (const NotationCase& c : cases) {
    // Names the row in a failure, since the two checks are the same for each row; EXPECT lets the
    // remaining rows run.
    SCOPED_TRACE("degree " + std::to_string(c.degree) + ", octave " + std::to_string(c.octave));
    EXPECT_EQ(N(c.degree, c.octave), c.n);
    EXPECT_EQ(Ns(c.degree, c.octave), c.ns);
  }
}

// Twelve times such an octave does not fit in int32_t, so a plain 32-bit product would overflow.
// The test asks for the range and for Ns() one above N(), without fixing which end N() reaches.
TEST(Notation, ExtremeOctavesStayInRange) {
  for (int32_t degree = 1; degree <= 7; ++degree) {
    for (const int32_t octave : {kMinOctave, kMinOctave + 1, kMaxOctave - 1, kMaxOctave}) {
      SCOPED_TRACE("degree " + std::to_string(degree) + ", octave " + std::to_string(octave));
      const int32_t n = N(degree, octave);
      EXPECT_GE(n, 0);
      EXPECT_LE(n, 127);
      EXPECT_EQ(Ns(degree, octave), n + 1);
    }
  }
}

// Every fact about the built-in tune, measured from the table itself.
struct TuneShape {
  int64_t steps = 0;
  int64_t twoTicks = 0;
  int64_t fourTicks = 0;
  int64_t oneTick = 0;
  int64_t otherTicks = 0;
  int64_t totalTicks = 0;
  // Stays -1 for an empty tune, because 0 is a real start.
  int64_t lastStart = -1;
  int64_t barCrossings = 0;
  int64_t oddStarts = 0;
  int64_t melodyNotes = 0;
  int64_t melodyZeros = 0;
  int64_t melodyValues = 0;
  int64_t melodyBelow59 = 0;
  int64_t melodyAbove80 = 0;
  int64_t plain60s = 0;
  int64_t melodyOffNotation = 0;  // not N(1..6, 0..1) and not the plain 60
  int64_t harmonyNotes = 0;
  int64_t harmonyZeros = 0;
  int64_t harmonyValues = 0;
  int64_t harmonyMin = 0;
  int64_t harmonyMax = 0;
  int64_t bassNotes = 0;
  int64_t bassZeros = 0;
  int64_t bassValues = 0;
  int64_t bassMin = 0;
  int64_t bassMax = 0;
  int64_t accompanimentOffNotation = 0;  // not N(1..6, -2..-1)
  int64_t harmonyWithoutBass = 0;        // one of the two sounds, the other does not
  int64_t silentSteps = 0;
  int64_t melodylessWithoutBoth = 0;
  int64_t octavePairs = 0;
  int64_t fifthPairs = 0;
  int64_t unisonPairs = 0;
  int64_t otherPairs = 0;
  int64_t melodyTooCloseToHarmony = 0;  // less than 5 above
  int64_t melodyTooCloseToBass = 0;     // less than 15 above
  int64_t barsWithoutHarmony = 0;       // among bars 0..24, no harmony note starts in it
};

// Both octave bounds are included. Degree 7 is left out, so a note on it counts as off the
// notation: for octaves 0 and 1 the set runs from 59 to 80 without 70.
std::set<int32_t> NotationValues(int32_t lowOctave, int32_t highOctave) {
  std::set<int32_t> values;
  for (int32_t octave = lowOctave; octave <= highOctave; ++octave) {
    for (int32_t degree = 1; degree <= 6; ++degree) {
      values.insert(N(degree, octave));
    }
  }
  return values;
}

// Steps carry a length but no start, so t holds the current step's start and moves on only at the
// end of the loop body. Comparisons are added as 0 or 1, which turns a condition into a count.
TuneShape Measure(const std::vector<TuneStep>& tune) {
  const std::set<int32_t> melodyNotation = NotationValues(0, 1);
  const std::set<int32_t> accompanimentNotation = NotationValues(-2, -1);
  TuneShape s;
  std::set<int32_t> melodies;
  std::set<int32_t> harmonies;
  std::set<int32_t> basses;
  std::set<int64_t> harmonyBars;
  int64_t t = 0;
  for (const TuneStep& step : tune) {
    const int64_t d = step.duration;
    ++s.steps;
    s.twoTicks += d == 2;
    s.fourTicks += d == 4;
    s.oneTick += d == 1;
    // With this remainder the four length counts add up to the steps: 124 + 37 + 5 + 0 = 166.
    // Their ticks, 248 + 148 + 5, give the expected total of 401.
    s.otherTicks += d != 1 && d != 2 && d != 4;
    s.lastStart = t;
    // A bar is 16 ticks, and t + d - 1 is the last tick the step covers. A step of 2 from tick 15
    // covers 15 and 16, in bars 0 and 1, and counts; one from tick 14 ends on 15 and does not,
    // though it would without the - 1.
    s.barCrossings += t / 16 != (t + d - 1) / 16;
    s.oddStarts += t % 2 == 1;

    // A negative value would be neither a note nor a zero and would show as a shortfall: the
    // expected 144 melody notes and 22 zeros make up the 166 steps, as do 127 and 39 for harmony
    // and for bass.
    const bool hasMelody = step.melody > 0;
    const bool hasHarmony = step.harmony > 0;
    const bool hasBass = step.bass > 0;
    s.melodyZeros += step.melody == 0;
    if (hasMelody) {
      ++s.melodyNotes;
      melodies.insert(step.melody);
      s.melodyBelow59 += step.melody < 59;
      s.melodyAbove80 += step.melody > 80;
      s.plain60s += step.melody == 60;
      // 60 lies between degree 1 at 59 and degree 2 at 61, so the notation set lacks it; it is let
      // through here and counted on its own.
      s.melodyOffNotation += step.melody != 60 && melodyNotation.count(step.melody) == 0;
    }
    s.harmonyZeros += step.harmony == 0;
    s.bassZeros += step.bass == 0;
    for (const int32_t note : {step.harmony, step.bass}) {
      s.accompanimentOffNotation += note > 0 && accompanimentNotation.count(note) == 0;
    }
    if (hasHarmony) {
      ++s.harmonyNotes;
      harmonies.insert(step.harmony);
      // Entered by the bar where the note starts: one held over a bar line does not fill the next
      // bar.
      harmonyBars.insert(t / 16);
      // Exactly 5 above is enough: over harmony 56 a melody of 61 passes and 60 is counted.
      s.melodyTooCloseToHarmony += hasMelody && step.melody < step.harmony + 5;
    }
    if (hasBass) {
      ++s.bassNotes;
      basses.insert(step.bass);
      s.melodyTooCloseToBass += hasMelody && step.melody < step.bass + 15;
    }
    s.harmonyWithoutBass += hasHarmony != hasBass;
    s.silentSteps += !hasMelody && !hasHarmony && !hasBass;
    s.melodylessWithoutBoth += !hasMelody && !(hasHarmony && hasBass);
    if (hasHarmony && hasBass) {
      // Negative when the bass lies above the harmony, which counts under otherPairs. The expected
      // 87 + 32 + 8 = 127 match the number of harmony notes, so the three distances account for
      // them all.
      const int32_t gap = step.harmony - step.bass;
      s.octavePairs += gap == 12;
      s.fifthPairs += gap == 7;
      s.unisonPairs += gap == 0;
      s.otherPairs += gap != 12 && gap != 7 && gap != 0;
    }
    t += d;
  }
  s.totalTicks = t;
  s.melodyValues = static_cast<int64_t>(melodies.size());
  s.harmonyValues = static_cast<int64_t>(harmonies.size());
  s.bassValues = static_cast<int64_t>(basses.size());
  // A std::set is ordered, so its two ends are the extremes; an empty one has no element to read
  // and gives 0.
  s.harmonyMin = harmonies.empty() ? 0 : *harmonies.begin();
  s.harmonyMax = harmonies.empty() ? 0 : *harmonies.rbegin();
  s.bassMin = basses.empty() ? 0 : *basses.begin();
  s.bassMax = basses.empty() ? 0 : *basses.rbegin();
  // Bars 0..24 span ticks 0..399. The last step starts on 399 and runs into tick 400, so no step
  // starts in bar 25 and it is left out.
  for (int64_t bar = 0; bar <= 24; ++bar) {
    s.barsWithoutHarmony += harmonyBars.count(bar) == 0;
  }
  return s;
}

struct Fact {
  const char* name;
  int64_t measured;
  int64_t expected;
};

TEST(BuiltInTune, HasItsShape) {
  const TuneShape s = Measure(pianoEvents);
  const std::vector<Fact> facts = {
      {"steps", s.steps, 166},
      {"steps of 2 ticks", s.twoTicks, 124},
      {"steps of 4 ticks", s.fourTicks, 37},
      {"steps of 1 tick", s.oneTick, 5},
      {"steps of any other length", s.otherTicks, 0},
      {"total ticks", s.totalTicks, 401},
      {"start of the last step", s.lastStart, 399},
      {"steps across a bar line", s.barCrossings, 14},
      {"steps starting on an odd tick", s.oddStarts, 87},
      {"melody notes", s.melodyNotes, 144},
      {"melody zeros", s.melodyZeros, 22},
      {"distinct melody notes", s.melodyValues, 11},
      {"melody notes below 59", s.melodyBelow59, 0},
      {"melody notes above 80", s.melodyAbove80, 0},
      {"plain 60s", s.plain60s, 3},
      {"other melody notes not N(1..6, 0..1)", s.melodyOffNotation, 0},
      {"harmony notes", s.harmonyNotes, 127},
      {"harmony zeros", s.harmonyZeros, 39},
      {"distinct harmony notes", s.harmonyValues, 7},
      {"lowest harmony note", s.harmonyMin, 40},
      {"highest harmony note", s.harmonyMax, 56},
      {"bass notes", s.bassNotes, 127},
      {"bass zeros", s.bassZeros, 39},
      {"distinct bass notes", s.bassValues, 6},
      {"lowest bass note", s.bassMin, 40},
      {"highest bass note", s.bassMax, 56},
      {"harmony or bass notes not N(1..6, -2..-1)", s.accompanimentOffNotation, 0},
      {"steps with harmony or bass but not both", s.harmonyWithoutBass, 0},
      {"silent steps", s.silentSteps, 0},
      {"steps without melody lacking harmony or bass", s.melodylessWithoutBoth, 0},
      {"harmony an octave above bass", s.octavePairs, 87},
      {"harmony a fifth above bass", s.fifthPairs, 32},
      {"harmony on the bass note", s.unisonPairs, 8},
      {"harmony at any other distance from bass", s.otherPairs, 0},
      {"melody less than 5 above harmony", s.melodyTooCloseToHarmony, 0},
      {"melody less than 15 above bass", s.melodyTooCloseToBass, 0},
      {"bars 0..24 where no harmony note starts", s.barsWithoutHarmony, 0},
  };
  for (const Fact& fact : facts) {
    EXPECT_EQ(fact.measured, fact.expected) << fact.name;
  }
}

// Equal size and capacity mean no spare room, which repeated growth could leave behind.
TEST(BuiltInTune, HoldsExactlyItsStepsInOneBlock) {
  EXPECT_EQ(pianoEvents.size(), 166u);
  EXPECT_EQ(pianoEvents.capacity(), 166u);
}

// The four-iterator std::equal returns false on different lengths instead of reading past the
// shorter vector.
bool SameSteps(const std::vector<TuneStep>& a, const std::vector<TuneStep>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const TuneStep& x, const TuneStep& y) {
                      return x.melody == y.melody && x.harmony == y.harmony && x.bass == y.bass &&
                             x.duration == y.duration;
                    });
}

TEST(BuiltInTune, ArrangingLeavesItUnchanged) {
  // Both are taken before the arranger runs: the copy reveals changed steps, the pointer a
  // reallocation, even one that kept the same steps.
  const std::vector<TuneStep> before = pianoEvents;
  const TuneStep* const storage = pianoEvents.data();
  const Song song = BuildFullOrchestra();
  // If nothing had been arranged, the checks below would prove little.
  EXPECT_FALSE(song.notes.empty());
  EXPECT_TRUE(SameSteps(pianoEvents, before));
  EXPECT_EQ(pianoEvents.data(), storage);
  EXPECT_EQ(pianoEvents.capacity(), 166u);
}

}  // namespace
