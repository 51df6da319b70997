#include "arranger/arranger.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

constexpr int32_t NO_ROOT = -1;

// The last tick whose time in milliseconds an event can still carry (15,123,124).
constexpr int64_t LAST_TICK_ON_THE_CLOCK = std::numeric_limits<int32_t>::max() / MS_PER_TICK;
// How far past the end of the last bar a note can reach: a violin accent on a last step that
// starts on that bar line sounds from two ticks after it for two ticks. Every other note ends
// within the bars.
constexpr int64_t REACH_PAST_THE_BARS = 4;

// The harmony of each bar: the note that sets it, or NO_ROOT.
using BarRoots = std::vector<int32_t>;
using BarChords = std::vector<std::optional<BarChord>>;

// The places of a chord's tones in BarChord::tones.
constexpr size_t ROOT = 0;
constexpr size_t THIRD = 1;
constexpr size_t FIFTH = 2;

// Derived notes must be playable MIDI keys; the wide type keeps X + 11 and friends from
// overflowing for any tune.
bool IsPlayablePitch(int64_t pitch) {
  return pitch >= 1 && pitch <= 127;
}

void Append(Arrangement& arrangement, Layer layer, const Note& note) {
  arrangement.song.notes.push_back(note);
  arrangement.layers.push_back(layer);
}

void AppendIfPlayable(Arrangement& arrangement, Layer layer, int32_t channel, int64_t pitch,
                      int32_t velocity, int32_t start, int32_t duration) {
  if (IsPlayablePitch(pitch)) {
    Append(arrangement, layer, {channel, static_cast<int32_t>(pitch), velocity, start, duration});
  }
}

// Rejects what the arrangement cannot express: a step that runs backwards, or a tune so long that
// its ticks overflow. Returns the total length in ticks.
int32_t CheckedTuneLength(const std::vector<TuneStep>& tune) {
  int64_t total = 0;
  for (const TuneStep& step : tune) {
    if (step.duration < 0) {
      throw std::invalid_argument("tune step with a negative duration");
    }
    total += step.duration;
    if (total > std::numeric_limits<int32_t>::max() - (TICKS_PER_BAR - 1)) {
      throw std::invalid_argument("tune too long");
    }
  }
  return static_cast<int32_t>(total);
}

// Rejects a song whose notes, the bars' accompaniment and drums included, would reach past the
// times an event can carry. Bars come in whole numbers of 16 ticks, so with the reach past them
// this is exact: the drums of one bar more would already end past the last tick.
void CheckFitsTheClock(int32_t barCount) {
  if (int64_t{barCount} * TICKS_PER_BAR + REACH_PAST_THE_BARS > LAST_TICK_ON_THE_CLOCK) {
    throw std::invalid_argument("tune too long for its times to fit in milliseconds");
  }
}

void FillInstruments(Song& song) {
  for (const ChannelProgram& instrument : ENSEMBLE_PROGRAMS) {
    song.programs[instrument.channel] = instrument.program;
  }
}

// Each bar takes its harmony from the first step that starts in it with a harmony note, or, where
// that step has none, a bass note. Steps sounding on from an earlier bar do not count.
BarRoots ComputeBarRoots(const std::vector<TuneStep>& tune, int32_t barCount) {
  BarRoots roots(static_cast<size_t>(barCount), NO_ROOT);
  int32_t start = 0;
  for (const TuneStep& step : tune) {
    const int32_t bar = start / TICKS_PER_BAR;
    if (bar < barCount && roots[static_cast<size_t>(bar)] == NO_ROOT) {
      if (step.harmony >= 1) {
        roots[static_cast<size_t>(bar)] = step.harmony;
      } else if (step.bass >= 1) {
        roots[static_cast<size_t>(bar)] = step.bass;
      }
    }
    start += step.duration;
  }
  return roots;
}

BarChords ChordsOf(const BarRoots& roots) {
  BarChords chords;
  chords.reserve(roots.size());
  for (const int32_t value : roots) {
    chords.push_back(value >= 1 ? std::optional<BarChord>{BarChordOn(value)} : std::nullopt);
  }
  return chords;
}

int32_t BarStart(size_t bar) {
  return static_cast<int32_t>(bar) * TICKS_PER_BAR;
}

void AddPianoLayer(Arrangement& arrangement, const std::vector<TuneStep>& tune) {
  int32_t start = 0;
  for (const TuneStep& step : tune) {
    if (step.melody > 0) {
      Append(arrangement, Layer::PianoMelody, {CH_PIANO, step.melody, 120, start, step.duration});
    }
    if (step.harmony > 0) {
      Append(arrangement, Layer::PianoHarmony, {CH_PIANO, step.harmony, 90, start, step.duration});
    }
    if (step.bass > 0) {
      Append(arrangement, Layer::PianoBass, {CH_PIANO, step.bass, 90, start, step.duration});
    }
    start += step.duration;
  }
}

// The whole chord held for the bar.
void AddStringChordLayer(Arrangement& arrangement, const BarChords& chords) {
  for (size_t bar = 0; bar < chords.size(); ++bar) {
    if (!chords[bar]) {
      continue;
    }
    for (const int64_t tone : chords[bar]->tones) {
      AppendIfPlayable(arrangement, Layer::StringChords, CH_STRINGS, tone, 45, BarStart(bar),
                       TICKS_PER_BAR);
    }
  }
}

// The chord's root held for the bar, in the strings' octave.
void AddBassLayer(Arrangement& arrangement, const BarChords& chords) {
  for (size_t bar = 0; bar < chords.size(); ++bar) {
    if (chords[bar]) {
      AppendIfPlayable(arrangement, Layer::Bass, CH_BASS, chords[bar]->tones[ROOT], 75,
                       BarStart(bar), TICKS_PER_BAR);
    }
  }
}

// The same chord broken into quarter notes: root, third, fifth, third.
void AddGuitarArpeggioLayer(Arrangement& arrangement, const BarChords& chords) {
  struct Stroke {
    size_t tone;
    int32_t offset;
  };
  static constexpr Stroke pattern[] = {{ROOT, 0}, {THIRD, 4}, {FIFTH, 8}, {THIRD, 12}};
  for (size_t bar = 0; bar < chords.size(); ++bar) {
    if (!chords[bar]) {
      continue;
    }
    for (const Stroke& stroke : pattern) {
      AppendIfPlayable(arrangement, Layer::GuitarArpeggio, CH_GUITAR,
                       chords[bar]->tones[stroke.tone], 45, BarStart(bar) + stroke.offset, 4);
    }
  }
}

// The flute doubles every melody note of two ticks or more an octave higher.
void AddFluteDoublingLayer(Arrangement& arrangement, const std::vector<TuneStep>& tune) {
  int32_t start = 0;
  for (const TuneStep& step : tune) {
    if (step.melody > 0 && step.duration >= 2) {
      AppendIfPlayable(arrangement, Layer::FluteDoubling, CH_FLUTE, int64_t{step.melody} + 12, 60,
                       start, step.duration);
    }
    start += step.duration;
  }
}

// The violin marks a melody note that begins exactly on a bar line with a short note an octave
// up, just after the beat.
void AddViolinAccentLayer(Arrangement& arrangement, const std::vector<TuneStep>& tune) {
  int32_t start = 0;
  for (const TuneStep& step : tune) {
    if (start % TICKS_PER_BAR == 0 && step.melody >= 1) {
      AppendIfPlayable(arrangement, Layer::ViolinAccents, CH_VIOLIN, int64_t{step.melody} + 12, 65,
                       start + 2, 2);
    }
    start += step.duration;
  }
}

// One stroke per bar on the chord's root an octave up, on the off-beat of beat three.
void AddVibraphoneLayer(Arrangement& arrangement, const BarChords& chords) {
  for (size_t bar = 0; bar < chords.size(); ++bar) {
    if (chords[bar]) {
      AppendIfPlayable(arrangement, Layer::Vibraphone, CH_VIBRAPHONE, chords[bar]->tones[ROOT] + 12,
                       60, BarStart(bar) + 10, 2);
    }
  }
}

// Bass drum on beats one and three, snare on two and four, closed hi-hat between the beats.
void AddDrumLayer(Arrangement& arrangement, size_t barCount) {
  struct Hit {
    int32_t offset;
    int32_t key;
  };
  static constexpr Hit pattern[] = {
      {0, GM_BASS_DRUM_1}, {2, GM_CLOSED_HI_HAT},  {4, GM_ELECTRIC_SNARE},  {6, GM_CLOSED_HI_HAT},
      {8, GM_BASS_DRUM_1}, {10, GM_CLOSED_HI_HAT}, {12, GM_ELECTRIC_SNARE}, {14, GM_CLOSED_HI_HAT}};
  for (size_t bar = 0; bar < barCount; ++bar) {
    for (const Hit& hit : pattern) {
      Append(arrangement, Layer::Drums, {DRUM_CHANNEL, hit.key, 40, BarStart(bar) + hit.offset, 2});
    }
  }
}

}  // namespace

std::vector<int32_t> BarHarmony(const std::vector<TuneStep>& tune) {
  const int32_t barCount = (CheckedTuneLength(tune) + TICKS_PER_BAR - 1) / TICKS_PER_BAR;
  CheckFitsTheClock(barCount);
  return ComputeBarRoots(tune, barCount);
}

bool PlaysTheBarChord(Layer layer) {
  switch (layer) {
    case Layer::StringChords:
    case Layer::Bass:
    case Layer::GuitarArpeggio:
    case Layer::Vibraphone:
      return true;
    case Layer::PianoMelody:
    case Layer::PianoHarmony:
    case Layer::PianoBass:
    case Layer::FluteDoubling:
    case Layer::ViolinAccents:
    case Layer::Drums:
      return false;
  }
  return false;
}

// The accompaniment is built on the tone a semitone below the bar's harmony value: that tone, a
// major third and a fifth above it.
BarChord BarChordOn(int32_t value) {
  const int64_t root = int64_t{value} - 1;
  return {static_cast<int32_t>(root), {root, root + 4, root + 7}};
}

Arrangement ArrangeFullOrchestra(const std::vector<TuneStep>& tune) {
  Arrangement arrangement;
  FillInstruments(arrangement.song);
  arrangement.chords = ChordsOf(BarHarmony(tune));
  const BarChords& chords = arrangement.chords;

  AddPianoLayer(arrangement, tune);
  AddStringChordLayer(arrangement, chords);
  AddBassLayer(arrangement, chords);
  AddGuitarArpeggioLayer(arrangement, chords);
  AddFluteDoublingLayer(arrangement, tune);
  AddViolinAccentLayer(arrangement, tune);
  AddVibraphoneLayer(arrangement, chords);
  AddDrumLayer(arrangement, chords.size());
  return arrangement;
}

Arrangement ArrangeFullOrchestra() {
  return ArrangeFullOrchestra(pianoEvents);
}

Song BuildFullOrchestra(const std::vector<TuneStep>& tune) {
  return ArrangeFullOrchestra(tune).song;
}

Song BuildFullOrchestra() {
  return BuildFullOrchestra(pianoEvents);
}
