#include "arranger/arranger.h"

#include <cstdint>
#include <limits>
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

// Derived notes must be playable MIDI keys; the wide type keeps X + 11 and friends from
// overflowing for any tune.
bool IsPlayablePitch(int64_t pitch) {
  return pitch >= 1 && pitch <= 127;
}

void AppendIfPlayable(Song& song, int32_t channel, int64_t pitch, int32_t velocity, int32_t start,
                      int32_t duration) {
  if (IsPlayablePitch(pitch)) {
    song.notes.push_back({channel, static_cast<int32_t>(pitch), velocity, start, duration});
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
  song.programs[CH_PIANO] = GM_ACOUSTIC_GRAND_PIANO;
  song.programs[CH_STRINGS] = GM_STRING_ENSEMBLE_1;
  song.programs[CH_BASS] = GM_ACOUSTIC_BASS;
  song.programs[CH_GUITAR] = GM_ACOUSTIC_GUITAR_NYLON;
  song.programs[CH_FLUTE] = GM_FLUTE;
  song.programs[CH_VIOLIN] = GM_VIOLIN;
  song.programs[CH_VIBRAPHONE] = GM_VIBRAPHONE;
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

void AddPianoLayer(Song& song, const std::vector<TuneStep>& tune) {
  int32_t start = 0;
  for (const TuneStep& step : tune) {
    if (step.melody > 0) {
      song.notes.push_back({CH_PIANO, step.melody, 120, start, step.duration});
    }
    if (step.harmony > 0) {
      song.notes.push_back({CH_PIANO, step.harmony, 90, start, step.duration});
    }
    if (step.bass > 0) {
      song.notes.push_back({CH_PIANO, step.bass, 90, start, step.duration});
    }
    start += step.duration;
  }
}

// The chord of a bar is built on the tone a semitone below its root: that tone, a major third
// and a fifth above it.
void AddStringChordLayer(Song& song, const BarRoots& roots) {
  for (size_t bar = 0; bar < roots.size(); ++bar) {
    const int64_t root = roots[bar];
    if (root <= 0) {
      continue;
    }
    const int32_t start = static_cast<int32_t>(bar) * TICKS_PER_BAR;
    for (const int64_t interval : {-1, 3, 6}) {
      AppendIfPlayable(song, CH_STRINGS, root + interval, 45, start, TICKS_PER_BAR);
    }
  }
}

void AddBassLayer(Song& song, const BarRoots& roots) {
  for (size_t bar = 0; bar < roots.size(); ++bar) {
    const int64_t root = roots[bar];
    if (root > 0) {
      AppendIfPlayable(song, CH_BASS, root - 1, 75, static_cast<int32_t>(bar) * TICKS_PER_BAR,
                       TICKS_PER_BAR);
    }
  }
}

// The same chord broken into quarter notes: low, third, fifth, third.
void AddGuitarArpeggioLayer(Song& song, const BarRoots& roots) {
  struct Stroke {
    int32_t interval;
    int32_t offset;
  };
  static constexpr Stroke pattern[] = {{-1, 0}, {3, 4}, {6, 8}, {3, 12}};
  for (size_t bar = 0; bar < roots.size(); ++bar) {
    const int64_t root = roots[bar];
    if (root <= 0) {
      continue;
    }
    const int32_t barStart = static_cast<int32_t>(bar) * TICKS_PER_BAR;
    for (const Stroke& stroke : pattern) {
      AppendIfPlayable(song, CH_GUITAR, root + stroke.interval, 45, barStart + stroke.offset, 4);
    }
  }
}

// The flute doubles every melody note of two ticks or more an octave higher.
void AddFluteDoublingLayer(Song& song, const std::vector<TuneStep>& tune) {
  int32_t start = 0;
  for (const TuneStep& step : tune) {
    if (step.melody > 0 && step.duration >= 2) {
      AppendIfPlayable(song, CH_FLUTE, int64_t{step.melody} + 12, 60, start, step.duration);
    }
    start += step.duration;
  }
}

// The violin marks a melody note that begins exactly on a bar line with a short note an octave
// up, just after the beat.
void AddViolinAccentLayer(Song& song, const std::vector<TuneStep>& tune) {
  int32_t start = 0;
  for (const TuneStep& step : tune) {
    if (start % TICKS_PER_BAR == 0 && step.melody >= 1) {
      AppendIfPlayable(song, CH_VIOLIN, int64_t{step.melody} + 12, 65, start + 2, 2);
    }
    start += step.duration;
  }
}

// One stroke per bar on the chord's low tone an octave up, on the off-beat of beat three.
void AddVibraphoneLayer(Song& song, const BarRoots& roots) {
  for (size_t bar = 0; bar < roots.size(); ++bar) {
    const int64_t root = roots[bar];
    if (root > 0) {
      AppendIfPlayable(song, CH_VIBRAPHONE, root + 11, 60,
                       static_cast<int32_t>(bar) * TICKS_PER_BAR + 10, 2);
    }
  }
}

// Bass drum on beats one and three, snare on two and four, closed hi-hat between the beats.
void AddDrumLayer(Song& song, int32_t barCount) {
  struct Hit {
    int32_t offset;
    int32_t key;
  };
  static constexpr Hit pattern[] = {
      {0, GM_BASS_DRUM_1}, {2, GM_CLOSED_HI_HAT},  {4, GM_ELECTRIC_SNARE},  {6, GM_CLOSED_HI_HAT},
      {8, GM_BASS_DRUM_1}, {10, GM_CLOSED_HI_HAT}, {12, GM_ELECTRIC_SNARE}, {14, GM_CLOSED_HI_HAT}};
  for (int32_t bar = 0; bar < barCount; ++bar) {
    for (const Hit& hit : pattern) {
      song.notes.push_back({DRUM_CHANNEL, hit.key, 40, bar * TICKS_PER_BAR + hit.offset, 2});
    }
  }
}

}  // namespace

std::vector<int32_t> BarHarmony(const std::vector<TuneStep>& tune) {
  const int32_t barCount = (CheckedTuneLength(tune) + TICKS_PER_BAR - 1) / TICKS_PER_BAR;
  CheckFitsTheClock(barCount);
  return ComputeBarRoots(tune, barCount);
}

Song BuildFullOrchestra(const std::vector<TuneStep>& tune) {
  Song song;
  FillInstruments(song);

  const BarRoots roots = BarHarmony(tune);
  const int32_t barCount = static_cast<int32_t>(roots.size());

  AddPianoLayer(song, tune);
  AddStringChordLayer(song, roots);
  AddBassLayer(song, roots);
  AddGuitarArpeggioLayer(song, roots);
  AddFluteDoublingLayer(song, tune);
  AddViolinAccentLayer(song, tune);
  AddVibraphoneLayer(song, roots);
  AddDrumLayer(song, barCount);
  return song;
}

Song BuildFullOrchestra() {
  return BuildFullOrchestra(pianoEvents);
}
