// The score model on small tunes whose written music is known, and on the built-in song.

#include "export/score/score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "arranger/arranger.h"

namespace {

Score ScoreOf(const std::vector<TuneStep>& tune) {
  return BuildScore(ArrangeFullOrchestra(tune));
}

const ScorePart& PartNamed(const Score& score, const std::string& name) {
  for (const ScorePart& part : score.parts) {
    if (part.name == name) {
      return part;
    }
  }
  throw std::runtime_error("no part " + name);
}

std::string Name(const Pitch& pitch) {
  std::string name(1, pitch.step);
  name += pitch.alter > 0 ? std::string(static_cast<size_t>(pitch.alter), '#')
                          : std::string(static_cast<size_t>(-pitch.alter), 'b');
  return name + std::to_string(pitch.octave);
}

// A voice's bar as text: each event as its notes joined by '+' (or 'r' for a rest), '/' and its
// ticks, '~' when tied on; a '!' before a note whose accidental is printed.
std::string Written(const ScoreVoice& voice) {
  std::string text;
  for (const ScoreEvent& event : voice.events) {
    if (!text.empty()) {
      text += ' ';
    }
    if (event.notes.empty()) {
      text += 'r';
    }
    for (size_t n = 0; n < event.notes.size(); ++n) {
      if (n > 0) {
        text += '+';
      }
      if (event.notes[n].showAccidental) {
        text += '!';
      }
      text.append(Name(event.notes[n].written));
    }
    text += '/';
    text.append(std::to_string(event.ticks));
    if (!event.notes.empty() && event.notes.front().tieToNext) {
      text += '~';
    }
  }
  return text;
}

std::string Bar(const Score& score, const std::string& part, size_t measure, size_t staff = 0,
                size_t voice = 0) {
  return Written(PartNamed(score, part).measures.at(measure).staves.at(staff).voices.at(voice));
}

TEST(NotePieces, ShowTheBeatAndTheMiddleOfTheBar) {
  const struct {
    int32_t start, end;
    std::vector<int32_t> pieces;
  } cases[] = {
      {0, 16, {16}},      {0, 12, {12}},    {0, 8, {8}},    {0, 6, {6}},     {8, 14, {6}},
      {0, 10, {8, 2}},    {0, 15, {12, 3}}, {0, 7, {6, 1}}, {4, 12, {4, 4}},  // the middle shows
      {4, 16, {4, 8}},    {6, 10, {2, 2}},  {7, 9, {1, 1}},  // never across the middle
      {2, 6, {4}},        {10, 14, {4}},    {3, 5, {2}},    {11, 13, {2}},  // syncopations
      {3, 7, {1, 3}},     {1, 5, {3, 1}},   {2, 4, {2}},    {6, 8, {2}},     {5, 7, {2}},
      {2, 16, {2, 4, 8}}, {1, 3, {2}},      {1, 4, {3}},    {15, 16, {1}},   {12, 16, {4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotePieces(c.start, c.end), c.pieces) << c.start << ".." << c.end;
    for (const int32_t piece : NotePieces(c.start, c.end)) {
      EXPECT_TRUE(ValueOf(piece)) << piece;
    }
  }
}

TEST(RestPieces, ShowTheBeatWithoutDots) {
  const struct {
    int32_t start, end;
    std::vector<int32_t> pieces;
  } cases[] = {
      {0, 16, {16}},  {8, 16, {8}},   {0, 12, {8, 4}}, {4, 12, {4, 4}},  {2, 8, {2, 4}},
      {1, 4, {1, 2}}, {0, 3, {2, 1}}, {1, 3, {1, 1}},  {10, 16, {2, 4}}, {6, 10, {2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestPieces(c.start, c.end), c.pieces) << c.start << ".." << c.end;
  }
}

TEST(SpellChordRoot, EachOfTheTwelveRootsAsAMusicianWritesIt) {
  // Root, third and fifth of the major triad on each pitch class from C.
  const char* const triads[12] = {"C E G",    "Db F Ab", "D F# A",  "Eb G Bb", "E G# B", "F A C",
                                  "F# A# C#", "G B D",   "Ab C Eb", "A C# E",  "Bb D F", "B D# F#"};
  for (int32_t pc = 0; pc < 12; ++pc) {
    const int32_t rootKey = 48 + pc;
    const Pitch root = SpellChordRoot(rootKey);
    EXPECT_EQ(KeyOf(root), rootKey);
    std::string triad;
    for (const int32_t interval : {0, 4, 7}) {
      const std::optional<Pitch> tone = SpellChordTone(root, rootKey + interval);
      ASSERT_TRUE(tone);
      EXPECT_EQ(KeyOf(*tone), rootKey + interval);
      std::string name = Name(*tone);
      name.pop_back();  // the octave
      if (!triad.empty()) {
        triad += ' ';
      }
      triad.append(name);
    }
    EXPECT_EQ(triad, triads[pc]) << "root key " << rootKey;
  }
  EXPECT_FALSE(SpellChordTone(SpellChordRoot(53), 55));  // a second is no tone of the triad
}

TEST(SpellInBMajor, TheScaleWithItsSharpsAndTheNaturalsBetween) {
  std::string names;
  for (int32_t key = 59; key < 71; ++key) {
    names += Name(SpellInBMajor(key)) + ' ';
  }
  EXPECT_EQ(names, "B3 C4 C#4 D4 D#4 E4 F4 F#4 G4 G#4 A4 A#4 ");
}

TEST(BuildScore, ANoteAcrossTheBarLineIsSplitAndTied) {
  const Score score = ScoreOf({{71, 54, 47, 14}, {73, 0, 0, 4}, {75, 0, 0, 14}});
  EXPECT_EQ(Bar(score, "Piano", 0), "B4/12~ B4/2 C#5/2~");
  EXPECT_EQ(Bar(score, "Piano", 1), "C#5/2 D#5/2~ D#5/4~ D#5/8");
  const ScoreEvent& tiedOver = PartNamed(score, "Piano").measures[1].staves[0].voices[0].events[0];
  EXPECT_TRUE(tiedOver.notes[0].tieFromPrevious);
  // The flute doubles the same rhythm an octave up.
  EXPECT_EQ(Bar(score, "Flute", 1), "C#6/2 D#6/2~ D#6/4~ D#6/8");
}

TEST(BuildScore, ANoteAcrossTheMiddleOfTheBarShowsIt) {
  const Score score = ScoreOf({{71, 54, 47, 4}, {73, 54, 47, 8}, {71, 54, 47, 4}});
  EXPECT_EQ(Bar(score, "Piano", 0), "B4/4 C#5/4~ C#5/4 B4/4");
  EXPECT_EQ(Bar(score, "Piano", 0, 1), "B2+F#3/4 B2+F#3/4~ B2+F#3/4 B2+F#3/4");
}

TEST(BuildScore, SyncopationsAcrossTheBeatAreWrittenAsOneValue) {
  // Eighth, quarter, eighth; then an eighth across the middle of the bar, tied.
  const Score score = ScoreOf({{71, 54, 47, 2}, {73, 0, 0, 4}, {75, 0, 0, 10}});
  EXPECT_EQ(Bar(score, "Piano", 0), "B4/2 C#5/4 D#5/2~ D#5/8");
  // Sixteenth, eighth across the beat, sixteenth: one beam over both beats.
  const Score pushed = ScoreOf({{71, 54, 47, 3}, {73, 0, 0, 2}, {75, 0, 0, 3}, {76, 0, 0, 8}});
  EXPECT_EQ(Bar(pushed, "Piano", 0), "B4/3 C#5/2 D#5/3 E5/8");
  const auto& events = PartNamed(pushed, "Piano").measures[0].staves[0].voices[0].events;
  EXPECT_EQ(events[0].beams[0], BeamMark::Begin);
  EXPECT_EQ(events[1].beams[0], BeamMark::Continue);
  EXPECT_EQ(events[2].beams[0], BeamMark::End);
  EXPECT_EQ(events[3].beams[0], BeamMark::None);
}

TEST(BuildScore, SixteenthsHaveTheirSecondBeamOrAHook) {
  const Score score = ScoreOf(
      {{71, 54, 47, 3}, {73, 0, 0, 1}, {75, 0, 0, 1}, {76, 0, 0, 1}, {78, 0, 0, 2}, {80, 0, 0, 8}});
  EXPECT_EQ(Bar(score, "Piano", 0), "B4/3 C#5/1 D#5/1 E5/1 F#5/2 G#5/8");
  const auto& events = PartNamed(score, "Piano").measures[0].staves[0].voices[0].events;
  EXPECT_EQ(events[1].beams[1], BeamMark::BackwardHook);  // after the dotted eighth
  EXPECT_EQ(events[2].beams[1], BeamMark::Begin);
  EXPECT_EQ(events[3].beams[1], BeamMark::End);
  EXPECT_EQ(events[4].beams[1], BeamMark::None);
}

TEST(BuildScore, HarmonyAndBassInUnisonAreOneNote) {
  const Score score = ScoreOf({{71, 52, 52, 8}, {73, 52, 40, 8}});
  EXPECT_EQ(Bar(score, "Piano", 0, 1), "E3/8 E2+E3/8");
  EXPECT_EQ(PartNamed(score, "Piano").staves[1].voiceCount, 1);
}

TEST(BuildScore, TheMelodyInTheRightHandTheHarmonyAndBassInTheLeftByVoice) {
  // A melody below the left hand's harmony still belongs to the right hand.
  const Score score = ScoreOf({{50, 54, 47, 16}});
  EXPECT_EQ(Bar(score, "Piano", 0, 0), "!D3/16");
  EXPECT_EQ(Bar(score, "Piano", 0, 1), "B2+F#3/16");
  const ScorePart& piano = PartNamed(score, "Piano");
  ASSERT_EQ(piano.staves.size(), 2u);
  EXPECT_EQ(piano.staves[0].clef, Clef::Treble);
  EXPECT_EQ(piano.staves[1].clef, Clef::Bass);
}

TEST(BuildScore, ABarWithNoHarmonyValueHasNoChordAndTheAccompanimentRests) {
  const Score score = ScoreOf({{71, 54, 47, 16}, {73, 0, 0, 16}});
  ASSERT_EQ(score.chords.size(), 2u);
  ASSERT_TRUE(score.chords[0]);
  EXPECT_EQ(ChordSymbolText(*score.chords[0]), "F");  // the triad a semitone below F#
  EXPECT_FALSE(score.chords[1]);
  for (const char* part : {"Strings", "Acoustic Bass", "Acoustic Guitar", "Vibraphone"}) {
    const ScoreEvent& rest = PartNamed(score, part).measures[1].staves[0].voices[0].events.at(0);
    EXPECT_TRUE(rest.wholeBarRest) << part;
  }
  EXPECT_EQ(Bar(score, "Strings", 0), "!F3+!A3+!C4/16");
  EXPECT_EQ(Bar(score, "Acoustic Guitar", 0), "!F3/4 !A3/4 !C4/4 A3/4");
  EXPECT_EQ(Bar(score, "Acoustic Bass", 0), "!F3/16");  // written where it sounds
  EXPECT_EQ(Bar(score, "Vibraphone", 0), "r/8 r/2 !F4/2 r/4");
}

TEST(BuildScore, TheAccompanimentIsSpelledAsTheChordItIs) {
  // Harmony values E3 and A#2 give the triads on E flat and A natural, not D sharp and G double
  // sharp.
  const Score score = ScoreOf({{71, 52, 40, 16}, {71, 46, 34, 16}});
  EXPECT_EQ(Bar(score, "Strings", 0), "!Eb3+!G3+!Bb3/16");
  EXPECT_EQ(Bar(score, "Strings", 1), "!A2+C#3+E3/16");
  EXPECT_EQ(ChordSymbolText(*score.chords[0]), "E\u266D");
}

TEST(BuildScore, AnAccidentalHoldsForTheBarAndIsRestoredAfter) {
  // C natural (the plain 60) then C sharp in one bar; C natural again in the next.
  const Score score = ScoreOf({{60, 54, 47, 4}, {60, 0, 0, 4}, {61, 0, 0, 8}, {60, 54, 47, 16}});
  EXPECT_EQ(Bar(score, "Piano", 0), "!C4/4 C4/4 !C#4/8");
  EXPECT_EQ(Bar(score, "Piano", 1), "!C4/16");
}

TEST(BuildScore, NotesPastTheLastBarGetABarOfTheirOwn) {
  // A zero-length last step on the bar line still gets its violin accent, two ticks later.
  const Score score = ScoreOf({{71, 54, 47, 16}, {73, 0, 0, 0}});
  EXPECT_EQ(score.chords.size(), 2u);
  EXPECT_EQ(Bar(score, "Violin", 1), "r/2 C#6/2 r/4 r/8");
  EXPECT_TRUE(PartNamed(score, "Drums").measures[1].staves[0].voices[0].events[0].wholeBarRest);
}

TEST(BuildScore, TheDrumsAreWrittenHandsUpAndFeetDown) {
  const Score score = ScoreOf({{71, 54, 47, 16}});
  const ScorePart& drums = PartNamed(score, "Drums");
  ASSERT_EQ(drums.staves.size(), 1u);
  EXPECT_EQ(drums.staves[0].clef, Clef::Percussion);
  EXPECT_EQ(drums.staves[0].voiceCount, 2);
  // Hi-hat (G5, crossed) on the off-beats with the snare (C5) on two and four; bass drum (F4)
  // on one and three, a quarter each.
  EXPECT_EQ(Bar(score, "Drums", 0, 0, 0), "r/2 G5/2 C5/2 G5/2 r/2 G5/2 C5/2 G5/2");
  EXPECT_EQ(Bar(score, "Drums", 0, 0, 1), "F4/4 r/4 F4/4 r/4");
  const ScoreEvent& hiHat = drums.measures[0].staves[0].voices[0].events[1];
  EXPECT_EQ(hiHat.notes[0].head, Notehead::Cross);
  EXPECT_EQ(hiHat.notes[0].key, 42);
}

TEST(BuildScore, RefusesAnArrangementWithoutTheLayerOfEachNote) {
  Arrangement arrangement = ArrangeFullOrchestra({{71, 54, 47, 16}});
  arrangement.layers.pop_back();
  EXPECT_THROW(BuildScore(arrangement), std::invalid_argument);
}

TEST(PhraseMarks, ALetterOnEachWholeFourBarPhrase) {
  const struct {
    int32_t bars;
    std::vector<int32_t> measures;
  } cases[] = {{0, {}}, {3, {}}, {4, {0}}, {7, {0}}, {8, {0, 4}}, {26, {0, 4, 8, 12, 16, 20}}};
  for (const auto& c : cases) {
    std::vector<int32_t> measures;
    for (const RehearsalMark& mark : PhraseMarks(c.bars)) {
      measures.push_back(mark.measure);
    }
    EXPECT_EQ(measures, c.measures) << c.bars << " bars";
  }
  const std::vector<RehearsalMark> many = PhraseMarks(4 * 28);
  EXPECT_EQ(many[0].text, "A");
  EXPECT_EQ(many[25].text, "Z");
  EXPECT_EQ(many[26].text, "AA");
  EXPECT_EQ(many[27].text, "AB");
}

TEST(LedgerLines, CountFromTheStaffOfTheClef) {
  const struct {
    Pitch pitch;
    Clef clef;
    int32_t lines;
  } cases[] = {
      {{'F', 0, 5}, Clef::Treble, 0},
      {{'G', 0, 5}, Clef::Treble, 0},
      {{'A', 0, 5}, Clef::Treble, 1},
      {{'C', 0, 6}, Clef::Treble, 2},
      {{'D', 0, 4}, Clef::Treble, 0},
      {{'C', 1, 4}, Clef::Treble, 1},
      {{'A', 0, 3}, Clef::Treble, 2},
      {{'G', 0, 2}, Clef::Bass, 0},
      {{'E', -1, 2}, Clef::Bass, 1},
      {{'C', 0, 4}, Clef::Bass, 1},
      {{'E', 0, 3}, Clef::TrebleOctaveDown, 0},
      {{'C', 0, 3}, Clef::TrebleOctaveDown, 1},
      {{'F', 0, 4}, Clef::Percussion, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LedgerLines(c.pitch, c.clef), c.lines) << Name(c.pitch);
  }
}

// ---- the built-in song -------------------------------------------------------------------

const Arrangement& TheArrangement() {
  static const Arrangement arrangement = ArrangeFullOrchestra();
  return arrangement;
}

const Song& TheSong() {
  return TheArrangement().song;
}

const Score& TheScore() {
  static const Score score = BuildScore(TheArrangement());
  return score;
}

TEST(TheSongsScore, HasThePartsInScoreOrderWithTheirInstruments) {
  const struct {
    const char* name;
    int32_t channel;
    std::optional<int32_t> program;
    bool accompaniment;
  } expected[] = {
      {"Flute", CH_FLUTE, 73, false},           {"Violin", CH_VIOLIN, 40, false},
      {"Vibraphone", CH_VIBRAPHONE, 11, true},  {"Piano", CH_PIANO, 0, false},
      {"Acoustic Guitar", CH_GUITAR, 24, true}, {"Strings", CH_STRINGS, 48, true},
      {"Acoustic Bass", CH_BASS, 32, true},     {"Drums", 9, std::nullopt, false},
  };
  const Score& score = TheScore();
  ASSERT_EQ(score.parts.size(), std::size(expected));
  for (size_t p = 0; p < score.parts.size(); ++p) {
    const ScorePart& part = score.parts[p];
    EXPECT_EQ(part.name, expected[p].name);
    EXPECT_EQ(part.channel, expected[p].channel) << part.name;
    EXPECT_EQ(part.program, expected[p].program) << part.name;
    EXPECT_EQ(part.accompaniment, expected[p].accompaniment) << part.name;
  }
  EXPECT_EQ(score.title, "Velmora");
  EXPECT_EQ(score.key.fifths, 5);
  EXPECT_NEAR(score.quarterNotesPerMinute, 105.6338, 1e-4);
  EXPECT_EQ(score.metronomeMark, 106);
  EXPECT_EQ(PartNamed(score, "Acoustic Guitar").staves[0].clef, Clef::TrebleOctaveDown);
  EXPECT_EQ(PartNamed(score, "Acoustic Bass").staves[0].clef, Clef::Bass);
  EXPECT_TRUE(PartNamed(score, "Acoustic Guitar").chordSymbols);
}

TEST(TheSongsScore, EveryMeasureOfEveryVoiceAddsUpToOneBar) {
  const Score& score = TheScore();
  EXPECT_EQ(score.chords.size(), 26u);
  for (const ScorePart& part : score.parts) {
    ASSERT_EQ(part.measures.size(), 26u) << part.name;
    for (size_t m = 0; m < part.measures.size(); ++m) {
      for (const StaffMeasure& staff : part.measures[m].staves) {
        ASSERT_FALSE(staff.voices.empty());
        for (const ScoreVoice& voice : staff.voices) {
          int32_t at = 0;
          for (const ScoreEvent& event : voice.events) {
            EXPECT_EQ(event.start, at) << part.name << " bar " << m + 1;
            EXPECT_TRUE(ValueOf(event.ticks)) << part.name << " bar " << m + 1;
            at += event.ticks;
          }
          EXPECT_EQ(at, TICKS_PER_BAR) << part.name << " bar " << m + 1;
        }
      }
    }
  }
}

TEST(TheSongsScore, HasNoDoubleAccidentalsAndOnlyTheSongsNotes) {
  for (const ScorePart& part : TheScore().parts) {
    for (const ScoreMeasure& measure : part.measures) {
      for (const StaffMeasure& staff : measure.staves) {
        for (const ScoreVoice& voice : staff.voices) {
          for (const ScoreEvent& event : voice.events) {
            for (const ScoreNote& note : event.notes) {
              EXPECT_LE(std::abs(note.written.alter), 1) << part.name;
            }
          }
        }
      }
    }
  }
  // Tied pieces joined again, the score plays exactly the song's notes (a unison of harmony and
  // bass once, as one key of one channel sounds once).
  using Sounding = std::tuple<int32_t, int32_t, int32_t, int32_t>;  // channel, key, start, ticks
  std::set<Sounding> song;
  std::set<Sounding> score;
  for (const Note& note : TheSong().notes) {
    song.insert({note.channel, note.pitch, note.start, note.channel == 9 ? 0 : note.duration});
  }
  for (const Note& note : PlayedNotes(TheScore())) {
    score.insert({note.channel, note.pitch, note.start, note.channel == 9 ? 0 : note.duration});
  }
  EXPECT_EQ(score, song);
}

// Every written note (each tied piece) counted by the ledger lines it needs: at most two for
// nearly all of every part, and the bass inside its staff. The flute's two high G sharps are the
// only notes of the song beyond two ledger lines.
TEST(TheSongsScore, EveryPartLiesWithinTwoLedgerLinesOfItsStaff) {
  const struct {
    const char* part;
    double withinTwo;  // the least share of notes with at most two ledger lines
    int32_t most;      // the most ledger lines of any note
  } expected[] = {
      {"Flute", 0.98, 4},        {"Violin", 1.0, 2},          {"Vibraphone", 1.0, 0},
      {"Piano", 1.0, 1},         {"Acoustic Guitar", 1.0, 0}, {"Strings", 1.0, 1},
      {"Acoustic Bass", 1.0, 0}, {"Drums", 1.0, 0},
  };
  for (const auto& e : expected) {
    const ScorePart& part = PartNamed(TheScore(), e.part);
    int32_t notes = 0;
    int32_t within = 0;
    int32_t most = 0;
    for (const ScoreMeasure& measure : part.measures) {
      for (size_t s = 0; s < measure.staves.size(); ++s) {
        for (const ScoreVoice& voice : measure.staves[s].voices) {
          for (const ScoreEvent& event : voice.events) {
            for (const ScoreNote& note : event.notes) {
              const int32_t lines = LedgerLines(note.written, part.staves[s].clef);
              ++notes;
              within += lines <= 2;
              most = std::max(most, lines);
            }
          }
        }
      }
    }
    ASSERT_GT(notes, 0) << e.part;
    EXPECT_GE(static_cast<double>(within) / notes, e.withinTwo) << e.part;
    EXPECT_EQ(most, e.most) << e.part;
  }
}

TEST(TheSongsScore, ALetterOnEachPhraseAndALineForEach) {
  const Score& score = TheScore();
  std::string letters;
  for (const RehearsalMark& mark : score.marks) {
    letters += mark.text + std::to_string(mark.measure + 1) + " ";
  }
  EXPECT_EQ(letters, "A1 B5 C9 D13 E17 F21 ");
  // A system to each phrase, the closing bars on one more; two systems to a page of the score.
  EXPECT_EQ(score.systemStarts, (std::vector<int32_t>{4, 8, 12, 16, 20, 24}));
  EXPECT_EQ(score.pageStarts, (std::vector<int32_t>{8, 16, 24}));
}

TEST(TheSongsScore, TheDrumsPlayOneBarThroughout) {
  const ScorePart& drums = PartNamed(TheScore(), "Drums");
  for (size_t m = 1; m < drums.measures.size(); ++m) {
    EXPECT_EQ(drums.measures[m], drums.measures[0]) << "bar " << m + 1;
  }
}

TEST(TheSongsScore, TheLastTonicRunsIntoTheLastBarAsTheSongPlaysIt) {
  const Score& score = TheScore();
  // The pushed rhythm of the last answer: each note a sixteenth ahead of the beat.
  EXPECT_EQ(Bar(score, "Piano", 24), "D#5/3 C#5/2 r/1 r/1 B4/1~ B4/3 r/1 r/1 F#4/2 B4/1~");
  EXPECT_EQ(Bar(score, "Piano", 25), "B4/1 r/1 r/2 r/4 r/8");
  EXPECT_FALSE(score.chords[25]);
}

}  // namespace
