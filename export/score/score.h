#pragma once

// The song as sheet music: parts, measures, voices, notes and rests with written pitch and
// value, ties, beams, clefs, key, time, tempo and chord symbols. Both the MusicXML and the
// LilyPond writer read this model and nothing else, so the two agree note for note.
//
// Everything here is read from the arrangement, without guessing: the channel of a note says its
// part, the layer that made it says whether a piano note is melody or harmony and bass, and
// whether it is a tone of its bar's chord, and the chord of each bar says how those tones are
// spelled.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arranger/arranger.h"
#include "arranger/midi.h"
#include "arranger/song.h"
#include "export/description/song_description.h"

// The MIDI key a pitch spells: C4 is 60, B#3 is 60 too.
int64_t KeyOf(const Pitch& pitch);

// A key spelled as B major spells it: its own sharps for the scale's notes, the naturals for the
// five notes outside it (C, D, F, G, A natural).
Pitch SpellInBMajor(int32_t key);

// A major triad's root, spelled as a musician would: the fewest accidentals on the root, then a
// triad without double sharps or flats, then the fewest accidentals in the triad, then sharps, as
// the key of B major has them. `rootKey` is any MIDI key (only its pitch class counts for the
// letter), the result is in the octave that makes it spell `rootKey`.
Pitch SpellChordRoot(int32_t rootKey);

// A tone of the major triad on `root`: `semitones` 0, 4 or 7 above it, on the letter 0, 2 or 4
// steps above the root's, in the octave that spells `key` (any key with that pitch class).
// Nothing for another interval.
std::optional<Pitch> SpellChordTone(const Pitch& root, int32_t key);

// How a value is written: 16 whole, 8 half, 4 quarter, 2 eighth, 1 sixteenth, with a dot for
// one and a half times that.
struct WrittenValue {
  int32_t base;  // ticks of the undotted value: 16, 8, 4, 2 or 1
  bool dotted;
};

// The written value of 1, 2, 3, 4, 6, 8, 12 or 16 ticks; nothing for another length.
std::optional<WrittenValue> ValueOf(int32_t ticks);

// The pieces, tied together, in which a note from `start` to `end` (ticks within one bar,
// 0 <= start < end <= 16) is written in 4/4 so that the beat shows: the middle of the bar is
// never hidden except by a note from the bar's start, a note that starts off a beat is tied
// over the next beat, and dotted values are kept where they start on the beat they belong to
// (a dotted half on the bar, a dotted quarter on beat one or three, a dotted eighth within its
// beat). Each piece is its length in ticks.
std::vector<int32_t> NotePieces(int32_t start, int32_t end);

// The rests that fill `start` to `end` in one bar: the same, but without dots, and within a beat
// split at its half so the eighths show.
std::vector<int32_t> RestPieces(int32_t start, int32_t end);

enum class BeamMark { None, Begin, Continue, End, ForwardHook, BackwardHook };

struct ScoreNote {
  Pitch written;  // on the percussion staff, the place on the staff
  int32_t key;    // the MIDI key it sounds, or the drum's General MIDI key
  int32_t velocity;
  Notehead head = Notehead::Normal;
  bool tieToNext = false;
  bool tieFromPrevious = false;
  bool showAccidental = false;  // the alteration (a natural for 0) is printed

  friend bool operator==(const ScoreNote&, const ScoreNote&) = default;
};

// A note, a chord (several notes of one value) or a rest (no notes).
struct ScoreEvent {
  int32_t start;  // ticks from the bar line
  int32_t ticks;
  std::vector<ScoreNote> notes{};
  bool wholeBarRest = false;
  // Beam of the eighths (level 1) and of the sixteenths (level 2).
  std::array<BeamMark, 2> beams{BeamMark::None, BeamMark::None};

  friend bool operator==(const ScoreEvent&, const ScoreEvent&) = default;
};

struct ScoreVoice {
  int32_t number;  // from 1 within the part, the same in every measure
  std::vector<ScoreEvent> events;

  friend bool operator==(const ScoreVoice&, const ScoreVoice&) = default;
};

// One staff in one measure. The first voice of a staff is always there; another one only in
// the measures where it has notes. Each voice's events add up to one bar.
struct StaffMeasure {
  std::vector<ScoreVoice> voices;

  friend bool operator==(const StaffMeasure&, const StaffMeasure&) = default;
};

// A part's measure: one entry per staff of the part.
struct ScoreMeasure {
  std::vector<StaffMeasure> staves;

  friend bool operator==(const ScoreMeasure&, const ScoreMeasure&) = default;
};

struct ScoreStaff {
  Clef clef;
  // Voices this staff uses at most in any measure; with more than one, the first has its stems
  // up and the second down.
  int32_t voiceCount;
};

struct ScorePart {
  std::string name;
  std::string abbreviation;
  int32_t channel;                 // 0-based
  std::optional<int32_t> program;  // 0-based General MIDI program; none for the drums
  // Every part is written where it sounds (the guitar's octave is in its clef).
  bool chordSymbols = false;   // the bar's chord symbols are printed over this part
  bool accompaniment = false;  // plays the bar's chord, and so carries HARMONY_FOOTNOTE
  std::vector<ScoreStaff> staves;
  std::vector<DrumSound> drums;
  std::vector<ScoreMeasure> measures;
};

// The chord a bar's accompaniment plays: always a major triad, named by its root.
struct ChordSymbol {
  Pitch root;
};

// The symbol's text: "F", "E♭", "C♯".
std::string ChordSymbolText(const ChordSymbol& chord);

// A letter over the bar where a section of the tune begins.
struct RehearsalMark {
  int32_t measure;   // from 0
  std::string text;  // "A", "B", ...
};

// What the first page of the score and of each accompaniment part says about the chords.
inline constexpr const char* HARMONY_FOOTNOTE =
    "The accompaniment plays each bar's chord a semitone below the tune's harmony: "
    "that is how the arrangement is written, not a misprint.";

// Over the final bar line: the song is played round and round.
inline constexpr const char* REPEAT_TEXT = "Repeat from the beginning";

// Bars per system: one four-bar phrase of the tune to a line, so the letters begin lines.
inline constexpr int32_t BARS_PER_SYSTEM = 4;
// Systems per page of the full score.
inline constexpr int32_t SYSTEMS_PER_SCORE_PAGE = 2;
// Bar numbers are printed on every fifth bar.
inline constexpr int32_t BAR_NUMBER_INTERVAL = 5;

struct Score {
  std::string title;
  MusicalKey key;
  int32_t beatsPerBar;
  int32_t beatType;
  double quarterNotesPerMinute;                    // exact
  int32_t metronomeMark;                           // as printed: the exact tempo rounded
  std::vector<std::optional<ChordSymbol>> chords;  // one per measure
  std::vector<RehearsalMark> marks;                // in bar order
  // Measures (from 0) that begin a system, and of those the ones that begin a page of the full
  // score; the first measure is in neither. The engraving and the MusicXML break alike.
  std::vector<int32_t> systemStarts;
  std::vector<int32_t> pageStarts;
  std::vector<ScorePart> parts;  // in score order
};

// The score of an arrangement. Throws std::invalid_argument for an arrangement without the layer
// of each note, or with a note on a channel of no part.
Score BuildScore(const Arrangement& arrangement);

// The notes as the score has them played: tied pieces joined, each with its part's channel, the
// key its written pitch spells (a drum's General MIDI key), its velocity, start and length in
// ticks. Drum hits have their written length.
std::vector<Note> PlayedNotes(const Score& score);

// The rehearsal marks of a tune of `tuneBars` bars: a letter on the first bar of each four-bar
// phrase that the tune holds whole, A on the first bar.
std::vector<RehearsalMark> PhraseMarks(int32_t tuneBars);

// Ledger lines a written pitch needs on a staff of `clef`: 0 on the staff, 1 for the first line
// above or below it and the space beyond, and so on. The percussion staff counts as treble.
int32_t LedgerLines(const Pitch& pitch, Clef clef);
