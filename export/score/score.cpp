#include "export/score/score.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "arranger/arranger.h"

namespace {

constexpr char LETTERS[] = "CDEFGAB";
constexpr int32_t LETTER_SEMITONES[] = {0, 2, 4, 5, 7, 9, 11};
constexpr int32_t LOWEST_KEY = 0;
constexpr int32_t HIGHEST_KEY = 127;

int32_t FloorDiv(int64_t a, int64_t b) {
  int64_t quotient = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) {
    --quotient;
  }
  return static_cast<int32_t>(quotient);
}

int32_t PitchClass(int64_t key) {
  return static_cast<int32_t>(((key % 12) + 12) % 12);
}

int32_t LetterIndex(char step) {
  for (int32_t i = 0; i < 7; ++i) {
    if (LETTERS[i] == step) {
      return i;
    }
  }
  throw std::invalid_argument("not a note letter");
}

// The alteration that makes `letter` sound pitch class `pc`, the smaller way round.
int32_t AlterFor(int32_t letter, int32_t pc) {
  int32_t alter = PitchClass(pc - LETTER_SEMITONES[letter]);
  return alter > 6 ? alter - 12 : alter;
}

// The pitch on `letter` with `alter` that spells `key`.
Pitch PitchOn(int32_t letter, int32_t alter, int64_t key) {
  return {LETTERS[letter], alter, FloorDiv(key - alter - LETTER_SEMITONES[letter], 12) - 1};
}

// ---- rhythm -------------------------------------------------------------------------------

constexpr int32_t HALF_BAR = TICKS_PER_BAR / 2;
constexpr int32_t HALF_BEAT = TICKS_PER_BEAT / 2;

int32_t NextBeat(int32_t tick) {
  return (tick / TICKS_PER_BEAT + 1) * TICKS_PER_BEAT;
}

bool CrossesBeat(int32_t start, int32_t end) {
  return start / TICKS_PER_BEAT != (end - 1) / TICKS_PER_BEAT;
}

// The two syncopations read at sight across a beat, within a half bar: an eighth from the last
// sixteenth of a beat (sixteenth, eighth, sixteenth over the beat) and a quarter from the half
// beat (eighth, quarter, eighth). Anything else across the beat is tied, so the beat shows.
bool IsReadableSyncopation(int32_t start, int32_t end) {
  const int32_t offset = start % TICKS_PER_BEAT;
  const bool sameHalf = start / HALF_BAR == (end - 1) / HALF_BAR;
  return sameHalf && ((offset == TICKS_PER_BEAT - 1 && end - start == HALF_BEAT) ||
                      (offset == HALF_BEAT && end - start == TICKS_PER_BEAT));
}

void AddNotePieces(int32_t start, int32_t end, std::vector<int32_t>& pieces) {
  if (start >= end) {
    return;
  }
  if (start == 0 && end == TICKS_PER_BAR) {
    pieces.push_back(TICKS_PER_BAR);
    return;
  }
  if (start < HALF_BAR && end > HALF_BAR) {
    // Only a note from the bar line may hide the middle of the bar, as a dotted half.
    const int32_t split = start == 0 && end >= 12 ? 12 : HALF_BAR;
    if (start == 0) {
      pieces.push_back(split);
    } else {
      AddNotePieces(start, HALF_BAR, pieces);
    }
    AddNotePieces(start == 0 ? split : HALF_BAR, end, pieces);
    return;
  }
  const int32_t half = start < HALF_BAR ? 0 : HALF_BAR;
  if (start % TICKS_PER_BEAT == 0 && end - start >= TICKS_PER_BEAT) {
    if (start == half && end == half + HALF_BAR) {
      pieces.push_back(HALF_BAR);
    } else if (start == half && end >= half + 6) {
      pieces.push_back(6);
      AddNotePieces(half + 6, end, pieces);
    } else {
      pieces.push_back(TICKS_PER_BEAT);
      AddNotePieces(start + TICKS_PER_BEAT, end, pieces);
    }
    return;
  }
  if (IsReadableSyncopation(start, end)) {
    pieces.push_back(end - start);
    return;
  }
  if (CrossesBeat(start, end)) {
    const int32_t beat = NextBeat(start);
    AddNotePieces(start, beat, pieces);
    AddNotePieces(beat, end, pieces);
    return;
  }
  pieces.push_back(end - start);  // within one beat: a sixteenth, eighth or dotted eighth
}

void AddRestPieces(int32_t start, int32_t end, std::vector<int32_t>& pieces) {
  if (start >= end) {
    return;
  }
  if (start == 0 && end == TICKS_PER_BAR) {
    pieces.push_back(TICKS_PER_BAR);
    return;
  }
  if (start < HALF_BAR && end > HALF_BAR) {
    AddRestPieces(start, HALF_BAR, pieces);
    AddRestPieces(HALF_BAR, end, pieces);
    return;
  }
  const int32_t half = start < HALF_BAR ? 0 : HALF_BAR;
  if (start == half && end == half + HALF_BAR) {
    pieces.push_back(HALF_BAR);
    return;
  }
  if (start % TICKS_PER_BEAT == 0 && end - start >= TICKS_PER_BEAT) {
    pieces.push_back(TICKS_PER_BEAT);
    AddRestPieces(start + TICKS_PER_BEAT, end, pieces);
    return;
  }
  if (CrossesBeat(start, end)) {
    const int32_t beat = NextBeat(start);
    AddRestPieces(start, beat, pieces);
    AddRestPieces(beat, end, pieces);
    return;
  }
  const int32_t beat = start / TICKS_PER_BEAT * TICKS_PER_BEAT;
  const int32_t middle = beat + HALF_BEAT;
  if (start < middle && end > middle) {
    pieces.push_back(middle - start);
    pieces.push_back(end - middle);
    return;
  }
  pieces.push_back(end - start);
}

// ---- the parts ----------------------------------------------------------------------------

// A note as it will be written: where it sounds in the song and how it is spelled.
struct Placed {
  int64_t start;
  int64_t end;
  ScoreNote note;
};

// Notes that sound together for the same time, written as one chord.
struct Chord {
  int64_t start;
  int64_t end;
  std::vector<ScoreNote> notes;
};

using VoiceChords = std::vector<Chord>;

// Where a note goes: a staff of a part, and a group of notes among which the staff's voices are
// shared out (the drummer's hands and feet are written as voices of their own).
struct Pool {
  size_t staff;
  std::vector<Placed> notes;
};

// The spelling of a pitched note: a note of a layer that plays the bar's chord as a tone of that
// chord, every other note as B major spells it.
Pitch Spell(Layer layer, const Note& note, int32_t key,
            const std::vector<std::optional<ChordSymbol>>& chords) {
  if (PlaysTheBarChord(layer)) {
    const size_t bar = static_cast<size_t>(note.start / TICKS_PER_BAR);
    if (bar < chords.size() && chords[bar]) {
      if (auto tone = SpellChordTone(chords[bar]->root, key)) {
        return *tone;
      }
    }
  }
  return SpellInBMajor(key);
}

// Drum hits are written to the next hit of the same limb or the end of their beat, whichever
// comes first, as drum parts are: a bass drum on the beat reads as a quarter, not an eighth and
// a rest. A hit is never written shorter than it sounds.
void LengthenDrumHits(std::vector<Placed>& hits) {
  std::sort(hits.begin(), hits.end(),
            [](const Placed& a, const Placed& b) { return a.start < b.start; });
  for (size_t i = 0; i < hits.size(); ++i) {
    int64_t end = (hits[i].start / TICKS_PER_BEAT + 1) * TICKS_PER_BEAT;
    for (size_t j = i + 1; j < hits.size(); ++j) {
      if (hits[j].start > hits[i].start) {
        end = std::min(end, hits[j].start);
        break;
      }
    }
    hits[i].end = std::max(hits[i].end, end);
  }
}

// Shares a pool's notes out into voices: a note joins a chord of the same start and end, or
// follows on in the first voice that has ended by then, or opens a voice of its own. Two notes of
// one key in one chord (harmony and bass in unison) are written once.
std::vector<VoiceChords> ShareIntoVoices(std::vector<Placed> notes) {
  std::sort(notes.begin(), notes.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.start, a.end, a.note.key) < std::tie(b.start, b.end, b.note.key);
  });
  std::vector<VoiceChords> voices;
  for (const Placed& placed : notes) {
    bool placedIt = false;
    for (VoiceChords& voice : voices) {
      Chord& last = voice.back();
      if (last.start == placed.start && last.end == placed.end) {
        auto same = std::find_if(last.notes.begin(), last.notes.end(),
                                 [&](const ScoreNote& n) { return n.key == placed.note.key; });
        if (same == last.notes.end()) {
          last.notes.push_back(placed.note);
        } else {
          same->velocity = std::max(same->velocity, placed.note.velocity);
        }
        placedIt = true;
      } else if (last.end <= placed.start) {
        voice.push_back({placed.start, placed.end, {placed.note}});
        placedIt = true;
      }
      if (placedIt) {
        break;
      }
    }
    if (!placedIt) {
      voices.push_back({{placed.start, placed.end, {placed.note}}});
    }
  }
  for (VoiceChords& voice : voices) {
    for (Chord& chord : voice) {
      std::sort(chord.notes.begin(), chord.notes.end(),
                [](const ScoreNote& a, const ScoreNote& b) { return a.key < b.key; });
    }
  }
  return voices;
}

ScoreEvent Rest(int32_t start, int32_t ticks) {
  ScoreEvent rest{start, ticks, {}};
  rest.wholeBarRest = ticks == TICKS_PER_BAR;
  return rest;
}

// One voice's events in the bar that starts at `barStart`, from its chords beginning at index
// `next` (which moves past the chords that end in this bar). Empty when no chord sounds in it.
std::vector<ScoreEvent> BarOfVoice(const VoiceChords& chords, size_t& next, int64_t barStart) {
  std::vector<ScoreEvent> events;
  const int64_t barEnd = barStart + TICKS_PER_BAR;
  int32_t cursor = 0;
  for (size_t i = next; i < chords.size() && chords[i].start < barEnd; ++i) {
    const Chord& chord = chords[i];
    const int32_t from = static_cast<int32_t>(std::max(chord.start, barStart) - barStart);
    const int32_t to = static_cast<int32_t>(std::min(chord.end, barEnd) - barStart);
    std::vector<int32_t> rests;
    AddRestPieces(cursor, from, rests);
    for (const int32_t ticks : rests) {
      events.push_back(Rest(cursor, ticks));
      cursor += ticks;
    }
    std::vector<int32_t> pieces;
    AddNotePieces(from, to, pieces);
    for (size_t p = 0; p < pieces.size(); ++p) {
      ScoreEvent event{cursor, pieces[p], chord.notes};
      const bool fromBefore = p > 0 || chord.start < barStart;
      const bool onAfter = p + 1 < pieces.size() || chord.end > barEnd;
      for (ScoreNote& note : event.notes) {
        note.tieFromPrevious = fromBefore;
        note.tieToNext = onAfter;
      }
      events.push_back(std::move(event));
      cursor += pieces[p];
    }
    if (chord.end <= barEnd) {
      next = i + 1;
    }
  }
  if (events.empty()) {
    return events;
  }
  std::vector<int32_t> rests;
  AddRestPieces(cursor, TICKS_PER_BAR, rests);
  for (const int32_t ticks : rests) {
    events.push_back(Rest(cursor, ticks));
    cursor += ticks;
  }
  return events;
}

// Eighths and sixteenths are beamed within their beat, a rest breaking the beam; an eighth that
// sounds across the beat joins the two beats' beams. The sixteenths' second beam joins
// neighbouring sixteenths and is a hook on a lone one.
void BeamByBeat(std::vector<ScoreEvent>& events) {
  auto beamable = [&](size_t k) {
    return !events[k].notes.empty() && events[k].ticks < TICKS_PER_BEAT;
  };
  size_t i = 0;
  while (i < events.size()) {
    size_t end = i;
    int32_t groupEnd = 0;  // the beat line the group reaches
    while (end < events.size() && beamable(end) && (end == i || events[end].start < groupEnd)) {
      groupEnd = NextBeat(events[end].start + events[end].ticks - 1);
      ++end;
    }
    if (end - i >= 2) {
      for (size_t k = i; k < end; ++k) {
        events[k].beams[0] = k == i         ? BeamMark::Begin
                             : k + 1 == end ? BeamMark::End
                                            : BeamMark::Continue;
        if (events[k].ticks != 1) {
          continue;
        }
        const bool before = k > i && events[k - 1].ticks == 1;
        const bool after = k + 1 < end && events[k + 1].ticks == 1;
        events[k].beams[1] = before && after ? BeamMark::Continue
                             : before        ? BeamMark::End
                             : after         ? BeamMark::Begin
                             : k == i        ? BeamMark::ForwardHook
                                             : BeamMark::BackwardHook;
      }
    }
    i = std::max(end, i + 1);
  }
}

// The alterations the key signature of `fifths` sharps (or flats, negative) gives each letter.
std::array<int32_t, 7> KeySignatureAlters(int32_t fifths) {
  static constexpr int32_t sharpOrder[] = {3, 0, 4, 1, 5, 2, 6};  // F C G D A E B
  std::array<int32_t, 7> alters{};
  for (int32_t i = 0; i < std::abs(fifths) && i < 7; ++i) {
    alters[static_cast<size_t>(sharpOrder[fifths > 0 ? i : 6 - i])] = fifths > 0 ? 1 : -1;
  }
  return alters;
}

// Within a measure an alteration holds for its letter and octave until another replaces it; a
// note whose alteration differs from what holds shows it. A note tied from before never shows
// one, and does not change what holds.
void MarkAccidentals(StaffMeasure& staff, int32_t fifths) {
  const std::array<int32_t, 7> signature = KeySignatureAlters(fifths);
  std::vector<std::pair<int32_t, ScoreNote*>> notes;
  for (ScoreVoice& voice : staff.voices) {
    for (ScoreEvent& event : voice.events) {
      for (ScoreNote& note : event.notes) {
        notes.emplace_back(event.start, &note);
      }
    }
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::pair<int32_t, int32_t>, int32_t> holding;  // (letter, octave) -> alteration
  for (auto& [start, note] : notes) {
    const int32_t letter = LetterIndex(note->written.step);
    const auto place = std::make_pair(letter, note->written.octave);
    const auto held = holding.find(place);
    const int32_t current =
        held != holding.end() ? held->second : signature[static_cast<size_t>(letter)];
    if (!note->tieFromPrevious && note->written.alter != current) {
      note->showAccidental = true;
      holding[place] = note->written.alter;
    }
  }
}

int32_t SoundingKey(int32_t pitch) {
  // The events carry a key outside the MIDI range clamped into it, so the song plays it there.
  return std::clamp(pitch, LOWEST_KEY, HIGHEST_KEY);
}

ScorePart BuildPart(const EnsemblePart& plan, std::vector<Pool> pools, const Song& song,
                    bool accompaniment, int32_t measureCount, int32_t fifths) {
  ScorePart part;
  part.name = plan.name;
  part.abbreviation = plan.abbreviation;
  part.channel = plan.channel;
  if (auto program = song.programs.find(plan.channel); program != song.programs.end()) {
    part.program = program->second;
  }
  part.chordSymbols = plan.chordSymbols;
  part.accompaniment = accompaniment;
  if (plan.channel == DRUM_CHANNEL) {
    for (const KitDrum& place : DrumKit()) {
      part.drums.push_back(place.sound);
    }
  }

  // Every staff's voices, numbered through the part.
  struct StaffVoices {
    std::vector<VoiceChords> voices;
    std::vector<int32_t> numbers;
  };
  std::vector<StaffVoices> staves(plan.clefs.size());
  for (Pool& pool : pools) {
    for (VoiceChords& voice : ShareIntoVoices(std::move(pool.notes))) {
      staves[pool.staff].voices.push_back(std::move(voice));
    }
  }
  int32_t number = 0;
  for (size_t s = 0; s < staves.size(); ++s) {
    if (staves[s].voices.empty()) {
      staves[s].voices.emplace_back();  // a staff of rests
    }
    for (size_t v = 0; v < staves[s].voices.size(); ++v) {
      staves[s].numbers.push_back(++number);
    }
    part.staves.push_back({plan.clefs[s], static_cast<int32_t>(staves[s].voices.size())});
  }

  std::vector<std::vector<size_t>> next(staves.size());
  for (size_t s = 0; s < staves.size(); ++s) {
    next[s].assign(staves[s].voices.size(), 0);
  }
  for (int32_t m = 0; m < measureCount; ++m) {
    ScoreMeasure measure;
    const int64_t barStart = int64_t{m} * TICKS_PER_BAR;
    for (size_t s = 0; s < staves.size(); ++s) {
      StaffMeasure staff;
      for (size_t v = 0; v < staves[s].voices.size(); ++v) {
        std::vector<ScoreEvent> events = BarOfVoice(staves[s].voices[v], next[s][v], barStart);
        if (events.empty() && v > 0) {
          continue;
        }
        if (events.empty()) {
          events.push_back(Rest(0, TICKS_PER_BAR));
        }
        BeamByBeat(events);
        staff.voices.push_back({staves[s].numbers[v], std::move(events)});
      }
      if (plan.clefs[s] != Clef::Percussion) {
        MarkAccidentals(staff, fifths);
      }
      measure.staves.push_back(std::move(staff));
    }
    part.measures.push_back(std::move(measure));
  }
  return part;
}

// A system of every four bars; a last bar on its own joins the system before.
void SetBreaks(Score& score, int32_t measureCount) {
  for (int32_t m = BARS_PER_SYSTEM; m < measureCount; m += BARS_PER_SYSTEM) {
    if (measureCount - m > 1) {
      score.systemStarts.push_back(m);
    }
  }
  for (size_t s = SYSTEMS_PER_SCORE_PAGE - 1; s < score.systemStarts.size();
       s += SYSTEMS_PER_SCORE_PAGE) {
    score.pageStarts.push_back(score.systemStarts[s]);
  }
}

}  // namespace

std::vector<RehearsalMark> PhraseMarks(int32_t tuneBars) {
  constexpr int32_t PHRASE_BARS = 4;
  std::vector<RehearsalMark> marks;
  for (int32_t m = 0; m + PHRASE_BARS <= tuneBars; m += PHRASE_BARS) {
    std::string text;
    for (size_t n = marks.size() + 1; n > 0; n /= 26) {  // A..Z, then AA, AB, ...
      --n;
      text.insert(text.begin(), static_cast<char>('A' + n % 26));
    }
    marks.push_back({m, text});
  }
  return marks;
}

int32_t LedgerLines(const Pitch& pitch, Clef clef) {
  // Diatonic steps from the middle line: B4 in the treble clef, B3 in the treble clef with an 8
  // below, D3 in the bass clef. The staff reaches four steps either way.
  const int32_t position = LetterIndex(pitch.step) + 7 * pitch.octave;
  const int32_t middle = clef == Clef::Bass               ? 1 + 7 * 3
                         : clef == Clef::TrebleOctaveDown ? 6 + 7 * 3
                                                          : 6 + 7 * 4;
  const int32_t beyond = std::abs(position - middle) - 4;
  return beyond > 0 ? beyond / 2 : 0;
}

int64_t KeyOf(const Pitch& pitch) {
  return int64_t{12} * (pitch.octave + 1) + LETTER_SEMITONES[LetterIndex(pitch.step)] + pitch.alter;
}

Pitch SpellInBMajor(int32_t key) {
  struct Spelling {
    int32_t letter;
    int32_t alter;
  };
  // B major's own notes with their sharps, and the naturals between them.
  static constexpr Spelling byPitchClass[12] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {3, 0},
                                                {3, 1}, {4, 0}, {4, 1}, {5, 0}, {5, 1}, {6, 0}};
  const Spelling spelling = byPitchClass[PitchClass(key)];
  return PitchOn(spelling.letter, spelling.alter, key);
}

Pitch SpellChordRoot(int32_t rootKey) {
  const int32_t pc = PitchClass(rootKey);
  // Ranked by: accidentals on the root, a double accidental in the triad, accidentals in the
  // triad, flats rather than sharps.
  std::tuple<int32_t, int32_t, int32_t, int32_t> best{99, 99, 99, 99};
  Pitch chosen{'C', 0, 4};
  for (int32_t letter = 0; letter < 7; ++letter) {
    const int32_t alter = AlterFor(letter, pc);
    if (std::abs(alter) > 1) {
      continue;
    }
    const int32_t third = AlterFor((letter + 2) % 7, pc + 4);
    const int32_t fifth = AlterFor((letter + 4) % 7, pc + 7);
    const bool doubled = std::abs(third) > 1 || std::abs(fifth) > 1;
    const std::tuple<int32_t, int32_t, int32_t, int32_t> rank{
        std::abs(alter), doubled ? 1 : 0, std::abs(alter) + std::abs(third) + std::abs(fifth),
        alter < 0 ? 1 : 0};
    if (rank < best) {
      best = rank;
      chosen = PitchOn(letter, alter, rootKey);
    }
  }
  return chosen;
}

std::optional<Pitch> SpellChordTone(const Pitch& root, int32_t key) {
  const int32_t interval = PitchClass(key - KeyOf(root));
  int32_t letters = 0;
  if (interval == 4) {
    letters = 2;
  } else if (interval == 7) {
    letters = 4;
  } else if (interval != 0) {
    return std::nullopt;
  }
  const int32_t letter = (LetterIndex(root.step) + letters) % 7;
  return PitchOn(letter, AlterFor(letter, PitchClass(key)), key);
}

std::optional<WrittenValue> ValueOf(int32_t ticks) {
  switch (ticks) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
      return WrittenValue{ticks, false};
    case 3:
    case 6:
    case 12:
      return WrittenValue{ticks * 2 / 3, true};
    default:
      return std::nullopt;
  }
}

std::vector<int32_t> NotePieces(int32_t start, int32_t end) {
  std::vector<int32_t> pieces;
  AddNotePieces(std::clamp(start, 0, TICKS_PER_BAR), std::clamp(end, 0, TICKS_PER_BAR), pieces);
  return pieces;
}

std::vector<int32_t> RestPieces(int32_t start, int32_t end) {
  std::vector<int32_t> pieces;
  AddRestPieces(std::clamp(start, 0, TICKS_PER_BAR), std::clamp(end, 0, TICKS_PER_BAR), pieces);
  return pieces;
}

std::string ChordSymbolText(const ChordSymbol& chord) {
  std::string text(1, chord.root.step);
  if (chord.root.alter > 0) {
    for (int32_t i = 0; i < chord.root.alter; ++i) {
      text += "\u266F";
    }
  } else {
    for (int32_t i = 0; i < -chord.root.alter; ++i) {
      text += "\u266D";
    }
  }
  return text;
}

Score BuildScore(const Arrangement& arrangement) {
  const Song& song = arrangement.song;
  if (arrangement.layers.size() != song.notes.size()) {
    throw std::invalid_argument("an arrangement without the layer of each note");
  }
  Score score;
  score.title = SONG.title;
  score.key = SONG.key;
  score.beatsPerBar = SONG.beatsPerBar;
  score.beatType = SONG.beatType;
  score.quarterNotesPerMinute = BEATS_PER_MINUTE;
  score.metronomeMark = MetronomeMark();

  for (const std::optional<BarChord>& chord : arrangement.chords) {
    score.chords.push_back(chord ? std::optional<ChordSymbol>{{SpellChordRoot(chord->root)}}
                                 : std::nullopt);
  }
  const auto tuneBars = static_cast<int64_t>(arrangement.chords.size());

  // Every note into the pool of its part, staff and voice group.
  const std::vector<EnsemblePart>& plans = EnsembleParts();
  std::vector<std::vector<Pool>> pools(plans.size());
  for (size_t p = 0; p < plans.size(); ++p) {
    const bool drums = plans[p].channel == DRUM_CHANNEL;
    for (size_t s = 0; s < plans[p].clefs.size(); ++s) {
      pools[p].push_back({s, {}});
      if (drums) {
        pools[p].push_back({s, {}});  // the hands first, then the feet
      }
    }
  }
  // A part is an accompaniment part when its notes play the bar's chord.
  std::vector<bool> accompaniment(plans.size(), false);
  int64_t end = 0;
  for (size_t i = 0; i < song.notes.size(); ++i) {
    const Note& note = song.notes[i];
    const Layer layer = arrangement.layers[i];
    const auto plan = std::find_if(plans.begin(), plans.end(), [&](const EnsemblePart& p) {
      return p.channel == note.channel;
    });
    if (plan == plans.end()) {
      throw std::invalid_argument("a note on a channel with no part");
    }
    const size_t p = static_cast<size_t>(plan - plans.begin());
    accompaniment[p] = accompaniment[p] || PlaysTheBarChord(layer);
    if (note.duration <= 0) {
      continue;  // a note of no length sounds nothing and has no written value
    }
    Placed placed{note.start, int64_t{note.start} + note.duration, {}};
    size_t pool = 0;
    if (note.channel == DRUM_CHANNEL) {
      const auto place = std::find_if(DrumKit().begin(), DrumKit().end(),
                                      [&](const KitDrum& d) { return d.sound.key == note.pitch; });
      if (place == DrumKit().end()) {
        throw std::invalid_argument("a drum with no place on the percussion staff");
      }
      placed.note = {place->sound.place, note.pitch, note.velocity, place->sound.head};
      pool = place->feet ? 1 : 0;
    } else {
      const int32_t key = SoundingKey(note.pitch);
      placed.note = {Spell(layer, note, key, score.chords), key, note.velocity};
      pool = layer == Layer::PianoHarmony || layer == Layer::PianoBass ? 1 : 0;
    }
    end = std::max(end, placed.end);
    pools[p][pool].notes.push_back(placed);
  }
  for (size_t p = 0; p < plans.size(); ++p) {
    if (plans[p].channel == DRUM_CHANNEL) {
      for (Pool& pool : pools[p]) {
        LengthenDrumHits(pool.notes);
        for (const Placed& hit : pool.notes) {
          end = std::max(end, hit.end);
        }
      }
    }
  }

  // The bars of the tune, and more where a note sounds on past them.
  const int64_t bars =
      std::max<int64_t>({int64_t{1}, tuneBars, (end + TICKS_PER_BAR - 1) / TICKS_PER_BAR});
  const int32_t measureCount = static_cast<int32_t>(bars);
  score.chords.resize(static_cast<size_t>(measureCount));
  score.marks = PhraseMarks(static_cast<int32_t>(tuneBars));
  SetBreaks(score, measureCount);
  for (size_t p = 0; p < plans.size(); ++p) {
    score.parts.push_back(BuildPart(plans[p], std::move(pools[p]), song, accompaniment[p],
                                    measureCount, score.key.fifths));
  }
  return score;
}

std::vector<Note> PlayedNotes(const Score& score) {
  std::vector<Note> played;
  for (const ScorePart& part : score.parts) {
    // The note each tie is still holding, by voice and key.
    std::map<std::pair<int32_t, int32_t>, size_t> held;
    for (size_t m = 0; m < part.measures.size(); ++m) {
      const int32_t barStart = static_cast<int32_t>(m) * TICKS_PER_BAR;
      for (const StaffMeasure& staff : part.measures[m].staves) {
        for (const ScoreVoice& voice : staff.voices) {
          for (const ScoreEvent& event : voice.events) {
            for (const ScoreNote& note : event.notes) {
              const int32_t key =
                  part.drums.empty() ? static_cast<int32_t>(KeyOf(note.written)) : note.key;
              const auto tie = held.find({voice.number, key});
              size_t index = played.size();
              if (note.tieFromPrevious && tie != held.end()) {
                index = tie->second;
                played[index].duration += event.ticks;
                held.erase(tie);
              } else {
                played.push_back(
                    {part.channel, key, note.velocity, barStart + event.start, event.ticks});
              }
              if (note.tieToNext) {
                held[{voice.number, key}] = index;
              }
            }
          }
        }
      }
    }
  }
  return played;
}
