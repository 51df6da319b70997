#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "arranger/arranger.h"
#include "sequencer/sequencer.h"
#include "tests/support/printers.h"

namespace {

constexpr int32_t CH_DRUMS = 9;

std::vector<Note> NotesOn(const Song& song, int32_t channel) {
  std::vector<Note> notes;
  std::copy_if(song.notes.begin(), song.notes.end(), std::back_inserter(notes),
               [channel](const Note& note) { return note.channel == channel; });
  return notes;
}

// Every note that the bar layers placed from the harmony grid: strings, bass, guitar, vibraphone.
std::vector<Note> HarmonyNotes(const Song& song) {
  std::vector<Note> notes;
  std::copy_if(song.notes.begin(), song.notes.end(), std::back_inserter(notes),
               [](const Note& note) {
                 return note.channel == CH_STRINGS || note.channel == CH_BASS ||
                        note.channel == CH_GUITAR || note.channel == CH_VIBRAPHONE;
               });
  return notes;
}

// The harmony grid as the bass layer plays it: one entry per bar (the drums play every bar),
// the note a semitone above each bass note, -1 where the bar has no bass.
std::vector<int32_t> HeardRoots(const Song& song) {
  std::vector<int32_t> roots(NotesOn(song, CH_DRUMS).size() / 8, -1);
  for (const Note& bass : NotesOn(song, CH_BASS)) {
    roots.at(static_cast<size_t>(bass.start / 16)) = bass.pitch + 1;
  }
  return roots;
}

// The channels of `notes` with each unbroken run folded into one entry and its length.
std::vector<std::pair<int32_t, size_t>> ChannelRuns(const std::vector<Note>& notes) {
  std::vector<std::pair<int32_t, size_t>> runs;
  for (const Note& note : notes) {
    if (runs.empty() || runs.back().first != note.channel) {
      runs.push_back({note.channel, 0});
    }
    ++runs.back().second;
  }
  return runs;
}

TEST(Ensemble, EmptyTuneHasEveryInstrumentAndNoNotes) {
  const Song song = BuildFullOrchestra(std::vector<TuneStep>{});
  const std::map<int32_t, int32_t> expected{{CH_PIANO, 0},      {CH_STRINGS, 48}, {CH_BASS, 32},
                                            {CH_GUITAR, 24},    {CH_FLUTE, 73},   {CH_VIOLIN, 40},
                                            {CH_VIBRAPHONE, 11}};
  EXPECT_EQ(song.programs, expected);
  EXPECT_TRUE(song.notes.empty());
}

TEST(Ensemble, BarCountCoversTheWholeTune) {
  struct Case {
    int32_t ticks;
    size_t bars;
  };
  for (const Case c :
       {Case{0, 0}, Case{1, 1}, Case{16, 1}, Case{17, 2}, Case{32, 2}, Case{33, 3}}) {
    // An all-silent step: only the drums, which play in every bar, show the bar count.
    const Song song = BuildFullOrchestra({{0, 0, 0, c.ticks}});
    EXPECT_EQ(song.notes.size(), 8 * c.bars) << c.ticks << " ticks";
  }
}

TEST(Ensemble, ZeroLengthTuneHasNoBarsButKeepsItsStepNotes) {
  const Song song = BuildFullOrchestra({{64, 52, 40, 0}});
  // No bar layer plays; the step layers still do, the violin because tick 0 is a bar line.
  const std::vector<Note> expected{{CH_PIANO, 64, 120, 0, 0},
                                   {CH_PIANO, 52, 90, 0, 0},
                                   {CH_PIANO, 40, 90, 0, 0},
                                   {CH_VIOLIN, 76, 65, 2, 2}};
  EXPECT_EQ(song.notes, expected);
}

TEST(PianoLayer, PlaysEachVoiceOfEachStepAndRestsMoveTime) {
  const Song song = BuildFullOrchestra({
      {64, 52, 40, 4},  // all three voices
      {0, 0, 0, 2},     // a rest in every voice still takes its time
      {-5, 0, 44, 1},   // a negative note is a rest too
      {200, 0, 0, 3},   // out of MIDI range, but the piano takes the tune as written
  });
  const std::vector<Note> expected{
      {CH_PIANO, 64, 120, 0, 4}, {CH_PIANO, 52, 90, 0, 4},   {CH_PIANO, 40, 90, 0, 4},
      {CH_PIANO, 44, 90, 6, 1},  {CH_PIANO, 200, 120, 7, 3},
  };
  EXPECT_EQ(NotesOn(song, CH_PIANO), expected);
}

TEST(HarmonyGrid, FirstQualifyingStepOfEachBarSetsItsRoot) {
  struct Case {
    const char* rule;
    std::vector<TuneStep> tune;
    std::vector<int32_t> roots;
  };
  const Case cases[] = {
      {"harmony wins over bass", {{64, 52, 40, 16}}, {52}},
      {"bass stands in for a missing harmony", {{64, 0, 45, 16}}, {45}},
      {"a negative harmony is missing", {{64, -7, 45, 16}}, {45}},
      {"the earlier step wins over a later harmony", {{64, 0, 45, 8}, {64, 52, 0, 8}}, {45}},
      {"a step with neither leaves the bar open", {{64, 0, 0, 8}, {64, 50, 0, 8}}, {50}},
      {"melody alone never counts", {{64, 0, 0, 16}}, {-1}},
      {"a note held from an earlier bar does not count",
       {{64, 50, 0, 32}, {64, 47, 0, 16}},
       {50, -1, 47}},
      {"a step off the bar line counts for the bar it starts in",
       {{64, 50, 0, 15}, {64, 49, 0, 2}, {64, 47, 0, 15}},
       {50, 47}},
      {"a zero-length step at the very end leaves the grid alone",
       {{64, 50, 0, 16}, {0, 54, 0, 0}},
       {50}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeardRoots(BuildFullOrchestra(c.tune)), c.roots) << c.rule;
  }
}

TEST(BarLayers, PitchGuardsDropOnlyTheNotesOutsideTheMidiRange) {
  // One bar whose root is X; the strings, bass, guitar and vibraphone notes that survive.
  struct Case {
    int32_t root;
    std::vector<Note> notes;
  };
  const Case cases[] = {
      {1,
       {{CH_STRINGS, 4, 45, 0, 16},
        {CH_STRINGS, 7, 45, 0, 16},
        {CH_GUITAR, 4, 45, 4, 4},
        {CH_GUITAR, 7, 45, 8, 4},
        {CH_GUITAR, 4, 45, 12, 4},
        {CH_VIBRAPHONE, 12, 60, 10, 2}}},
      {52,
       {{CH_STRINGS, 51, 45, 0, 16},
        {CH_STRINGS, 55, 45, 0, 16},
        {CH_STRINGS, 58, 45, 0, 16},
        {CH_BASS, 51, 75, 0, 16},
        {CH_GUITAR, 51, 45, 0, 4},
        {CH_GUITAR, 55, 45, 4, 4},
        {CH_GUITAR, 58, 45, 8, 4},
        {CH_GUITAR, 55, 45, 12, 4},
        {CH_VIBRAPHONE, 63, 60, 10, 2}}},
      {116,
       {{CH_STRINGS, 115, 45, 0, 16},
        {CH_STRINGS, 119, 45, 0, 16},
        {CH_STRINGS, 122, 45, 0, 16},
        {CH_BASS, 115, 75, 0, 16},
        {CH_GUITAR, 115, 45, 0, 4},
        {CH_GUITAR, 119, 45, 4, 4},
        {CH_GUITAR, 122, 45, 8, 4},
        {CH_GUITAR, 119, 45, 12, 4},
        {CH_VIBRAPHONE, 127, 60, 10, 2}}},
      {117,
       {{CH_STRINGS, 116, 45, 0, 16},
        {CH_STRINGS, 120, 45, 0, 16},
        {CH_STRINGS, 123, 45, 0, 16},
        {CH_BASS, 116, 75, 0, 16},
        {CH_GUITAR, 116, 45, 0, 4},
        {CH_GUITAR, 120, 45, 4, 4},
        {CH_GUITAR, 123, 45, 8, 4},
        {CH_GUITAR, 120, 45, 12, 4}}},
      {121,
       {{CH_STRINGS, 120, 45, 0, 16},
        {CH_STRINGS, 124, 45, 0, 16},
        {CH_STRINGS, 127, 45, 0, 16},
        {CH_BASS, 120, 75, 0, 16},
        {CH_GUITAR, 120, 45, 0, 4},
        {CH_GUITAR, 124, 45, 4, 4},
        {CH_GUITAR, 127, 45, 8, 4},
        {CH_GUITAR, 124, 45, 12, 4}}},
      {122,
       {{CH_STRINGS, 121, 45, 0, 16},
        {CH_STRINGS, 125, 45, 0, 16},
        {CH_BASS, 121, 75, 0, 16},
        {CH_GUITAR, 121, 45, 0, 4},
        {CH_GUITAR, 125, 45, 4, 4},
        {CH_GUITAR, 125, 45, 12, 4}}},
      {124,
       {{CH_STRINGS, 123, 45, 0, 16},
        {CH_STRINGS, 127, 45, 0, 16},
        {CH_BASS, 123, 75, 0, 16},
        {CH_GUITAR, 123, 45, 0, 4},
        {CH_GUITAR, 127, 45, 4, 4},
        {CH_GUITAR, 127, 45, 12, 4}}},
      {125, {{CH_STRINGS, 124, 45, 0, 16}, {CH_BASS, 124, 75, 0, 16}, {CH_GUITAR, 124, 45, 0, 4}}},
      {128, {{CH_STRINGS, 127, 45, 0, 16}, {CH_BASS, 127, 75, 0, 16}, {CH_GUITAR, 127, 45, 0, 4}}},
      {129, {}},
      {std::numeric_limits<int32_t>::max(), {}},
  };
  for (const Case& c : cases) {
    const Song song = BuildFullOrchestra({{0, c.root, 0, 16}});
    EXPECT_EQ(HarmonyNotes(song), c.notes) << "root " << c.root;
    EXPECT_EQ(NotesOn(song, CH_DRUMS).size(), 8u) << "root " << c.root;
  }
}

TEST(BarLayers, BarWithoutHarmonyGetsOnlyItsDrums) {
  // Bar 1 lies inside a note begun in bar 0; bar 2 has its own root.
  const Song song = BuildFullOrchestra({{64, 52, 0, 32}, {64, 47, 0, 16}});
  for (const Note& note : HarmonyNotes(song)) {
    EXPECT_TRUE(note.start < 16 || note.start >= 32) << "note at tick " << note.start;
  }
  EXPECT_EQ(HarmonyNotes(song).size(), 18u);
  std::vector<int32_t> drumStarts;
  for (const Note& drum : NotesOn(song, CH_DRUMS)) {
    drumStarts.push_back(drum.start);
  }
  const std::vector<int32_t> expected{0,  2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 22,
                                      24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46};
  EXPECT_EQ(drumStarts, expected);
}

TEST(DrumLayer, PlaysTheSamePatternInEveryBar) {
  const Song song = BuildFullOrchestra({{0, 0, 0, 20}});
  std::vector<Note> expected;
  for (const int32_t barStart : {0, 16}) {
    for (const auto& [offset, key] : std::vector<std::pair<int32_t, int32_t>>{
             {0, 36}, {2, 42}, {4, 40}, {6, 42}, {8, 36}, {10, 42}, {12, 40}, {14, 42}}) {
      expected.push_back({CH_DRUMS, key, 40, barStart + offset, 2});
    }
  }
  EXPECT_EQ(song.notes, expected);
  EXPECT_EQ(song.programs.count(CH_DRUMS), 0u);
}

TEST(MelodyLayers, FluteAndViolinDoubleAnOctaveUpWithinRange) {
  const Song song = BuildFullOrchestra({
      {115, 0, 0, 16},  // highest melody that still doubles: 127
      {116, 0, 0, 16},  // one higher: neither instrument
      {60, 0, 0, 1},    // too short for the flute; the violin plays after it has ended
      {61, 0, 0, 15},   // off the bar line: flute only
      {62, 0, 0, 0},    // zero length on the bar line: no flute, a violin note ...
      {63, 0, 0, 4},    // ... and another at the same start tick
      {0, 0, 0, 8},
      {64, 0, 0, 8},   // the bar line at 64 falls inside this step: no violin in bar 4
      {65, 0, 0, 12},  // off the bar line: flute only
      {66, 0, 0, 16},
  });
  const std::vector<Note> flute{{CH_FLUTE, 127, 60, 0, 16}, {CH_FLUTE, 73, 60, 33, 15},
                                {CH_FLUTE, 75, 60, 48, 4},  {CH_FLUTE, 76, 60, 60, 8},
                                {CH_FLUTE, 77, 60, 68, 12}, {CH_FLUTE, 78, 60, 80, 16}};
  const std::vector<Note> violin{{CH_VIOLIN, 127, 65, 2, 2},
                                 {CH_VIOLIN, 72, 65, 34, 2},
                                 {CH_VIOLIN, 74, 65, 50, 2},
                                 {CH_VIOLIN, 75, 65, 50, 2},
                                 {CH_VIOLIN, 78, 65, 82, 2}};
  EXPECT_EQ(NotesOn(song, CH_FLUTE), flute);
  EXPECT_EQ(NotesOn(song, CH_VIOLIN), violin);
}

TEST(Arrangement, RejectsTunesItCannotPlace) {
  EXPECT_THROW(BuildFullOrchestra({{64, 0, 0, 4}, {64, 0, 0, -1}}), std::invalid_argument);
  const int32_t huge = std::numeric_limits<int32_t>::max();
  EXPECT_THROW(BuildFullOrchestra({{0, 0, 0, huge}, {0, 0, 0, huge}}), std::invalid_argument);
}

TEST(Arrangement, RefusesATuneWhoseBarsReachPastTheMillisecondClock) {
  // 15,123,121 ticks need 945,196 bars; their last drum note would end at tick 15,123,136, past
  // the last tick whose time fits (15,123,124).
  EXPECT_THROW(BuildFullOrchestra({{0, 0, 0, 15'123'121}}), std::invalid_argument);
  EXPECT_THROW(BuildFullOrchestra({{64, 52, 40, 15'000'000}, {64, 52, 40, 123'121}}),
               std::invalid_argument);
}

TEST(Arrangement, PlaysATuneJustInsideTheClockWithExactTimes) {
  // 945,195 whole bars, then a melody note on the last bar line: its violin accent ends on tick
  // 15,123,124, the furthest any note reaches, whose time is the last that fits.
  const Song song = BuildFullOrchestra({{0, 0, 0, 15'123'120}, {70, 0, 0, 0}});
  int64_t furthestEnd = 0;
  for (const Note& note : song.notes) {
    furthestEnd = std::max(furthestEnd, int64_t{note.start} + note.duration);
  }
  EXPECT_EQ(furthestEnd, 15'123'124);
  EXPECT_EQ(song.notes.back(), (Note{CH_DRUMS, 42, 40, 15'123'118, 2})) << "the last bar's drums";

  const std::vector<MidiEvent> events = BuildEvents(song);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().time, 2'147'483'608) << "15,123,124 x 142 ms, not saturated";
  EXPECT_EQ(events.back().status, NOTE_OFF);
  EXPECT_EQ(events.back().data1, 82) << "the violin accent an octave above the melody";
}

TEST(Arrangement, LayersFollowEachOtherInOneRunEach) {
  // Two bars with roots in the plain range, a flute-worthy melody, a violin accent per bar.
  const Song song = BuildFullOrchestra({{64, 52, 40, 16}, {66, 54, 42, 16}});
  const std::vector<std::pair<int32_t, size_t>> expected{
      {CH_PIANO, 6}, {CH_STRINGS, 6}, {CH_BASS, 2},       {CH_GUITAR, 8},
      {CH_FLUTE, 2}, {CH_VIOLIN, 2},  {CH_VIBRAPHONE, 2}, {CH_DRUMS, 16}};
  EXPECT_EQ(ChannelRuns(song.notes), expected);
}

TEST(Arrangement, SaysTheLayerOfEachNoteAndTheChordOfEachBar) {
  const std::vector<TuneStep> tune{
      {64, 52, 40, 16},  // bar 0: harmony 52, so the chord on 51
      {0, 0, 45, 16},    // bar 1: the bass stands in, so the chord on 44
      {66, 0, 0, 16},    // bar 2: no harmony, no chord
  };
  const Arrangement arrangement = ArrangeFullOrchestra(tune);
  EXPECT_EQ(arrangement.song, BuildFullOrchestra(tune));

  using L = Layer;
  std::vector<Layer> expected{L::PianoMelody, L::PianoHarmony, L::PianoBass, L::PianoBass,
                              L::PianoMelody};
  const std::pair<Layer, size_t> runs[] = {
      {L::StringChords, 6},  {L::Bass, 2},       {L::GuitarArpeggio, 8}, {L::FluteDoubling, 2},
      {L::ViolinAccents, 2}, {L::Vibraphone, 2}, {L::Drums, 24}};
  for (const auto& [layer, count] : runs) {
    expected.insert(expected.end(), count, layer);
  }
  EXPECT_EQ(arrangement.layers, expected);

  const std::vector<std::optional<BarChord>> chords{BarChord{51, {51, 55, 58}},
                                                    BarChord{44, {44, 48, 51}}, std::nullopt};
  EXPECT_EQ(arrangement.chords, chords);
}

// What a reader of the arrangement relies on: every note of a chord layer is a tone of its bar's
// chord (the vibraphone's an octave up), at the edges of the MIDI range too.
TEST(Arrangement, TheChordLayersPlayTonesOfTheirBarsChord) {
  for (const int32_t value : {1, 2, 52, 116, 122, 125, 128, 129}) {
    const Arrangement arrangement = ArrangeFullOrchestra({{0, value, 0, 16}});
    ASSERT_EQ(arrangement.chords.size(), 1u);
    ASSERT_TRUE(arrangement.chords[0]);
    const BarChord& chord = *arrangement.chords[0];
    EXPECT_EQ(chord.root, value - 1);
    for (size_t i = 0; i < arrangement.song.notes.size(); ++i) {
      const Note& note = arrangement.song.notes[i];
      const Layer layer = arrangement.layers[i];
      const int64_t written = layer == Layer::Vibraphone ? int64_t{note.pitch} - 12 : note.pitch;
      const bool isTone =
          std::find(chord.tones.begin(), chord.tones.end(), written) != chord.tones.end();
      EXPECT_EQ(PlaysTheBarChord(layer), isTone) << "value " << value << ", note " << i;
    }
  }
}

TEST(BuiltInArrangement, IsTheSongOfBuildFullOrchestraWithThePianoVoicesOfTheTune) {
  const Arrangement arrangement = ArrangeFullOrchestra();
  EXPECT_EQ(arrangement.song, BuildFullOrchestra());
  ASSERT_EQ(arrangement.layers.size(), arrangement.song.notes.size());

  // The piano's notes, in order, are the voices each step has.
  std::vector<Layer> voices;
  for (const TuneStep& step : pianoEvents) {
    for (const auto& [pitch, voice] :
         {std::pair{step.melody, Layer::PianoMelody}, std::pair{step.harmony, Layer::PianoHarmony},
          std::pair{step.bass, Layer::PianoBass}}) {
      if (pitch > 0) {
        voices.push_back(voice);
      }
    }
  }
  ASSERT_LE(voices.size(), arrangement.layers.size());
  EXPECT_TRUE(std::equal(voices.begin(), voices.end(), arrangement.layers.begin()));
  EXPECT_TRUE(std::is_sorted(arrangement.layers.begin() + static_cast<ptrdiff_t>(voices.size()),
                             arrangement.layers.end()))
      << "the other layers one after the other, in the order of the arrangement";

  const std::vector<int32_t> grid = BarHarmony(pianoEvents);
  ASSERT_EQ(arrangement.chords.size(), grid.size());
  for (size_t bar = 0; bar < grid.size(); ++bar) {
    EXPECT_EQ(arrangement.chords[bar].has_value(), grid[bar] >= 1) << "bar " << bar;
    if (arrangement.chords[bar]) {
      EXPECT_EQ(arrangement.chords[bar]->root, grid[bar] - 1) << "bar " << bar;
    }
  }
}

TEST(BuiltInArrangement, EveryLayerPlaysInItsPlaceWithTheExpectedSize) {
  size_t pianoNotes = 0;
  size_t fluteNotes = 0;
  size_t violinNotes = 0;
  std::vector<bool> barHasRoot;
  int32_t start = 0;
  for (const TuneStep& step : pianoEvents) {
    pianoNotes += (step.melody > 0) + (step.harmony > 0) + (step.bass > 0);
    fluteNotes += step.melody > 0 && step.duration >= 2;
    violinNotes += step.melody > 0 && start % 16 == 0;
    const size_t bar = static_cast<size_t>(start / 16);
    barHasRoot.resize(std::max(barHasRoot.size(), bar + 1));
    barHasRoot[bar] = barHasRoot[bar] || step.harmony > 0 || step.bass > 0;
    start += step.duration;
  }
  const size_t bars = static_cast<size_t>((start + 15) / 16);
  // The tune's harmony and bass notes lie in the plain range of every chord layer.
  const size_t rootedBars =
      static_cast<size_t>(std::count(barHasRoot.begin(), barHasRoot.end(), true));

  const std::vector<std::pair<int32_t, size_t>> expected{
      {CH_PIANO, pianoNotes},      {CH_STRINGS, 3 * rootedBars}, {CH_BASS, rootedBars},
      {CH_GUITAR, 4 * rootedBars}, {CH_FLUTE, fluteNotes},       {CH_VIOLIN, violinNotes},
      {CH_VIBRAPHONE, rootedBars}, {CH_DRUMS, 8 * bars}};
  EXPECT_EQ(ChannelRuns(BuildFullOrchestra().notes), expected);
}

}  // namespace
