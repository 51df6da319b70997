#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "arranger/song.h"
#include "tune/tune.h"

// Arranges the built-in tune for the whole ensemble.
Song BuildFullOrchestra();

// Arranges any tune in the same way. Throws std::invalid_argument for a step with a negative
// duration, or a tune too long for its times to be expressed in milliseconds.
Song BuildFullOrchestra(const std::vector<TuneStep>& tune);

// The harmony value of each bar of the tune, as the bar layers read it: the harmony note of the
// first step that starts in the bar with one, or that step's bass note where it has no harmony
// note, or -1 for a bar with neither. BarChord says which chord a value stands for. Throws as
// BuildFullOrchestra does for a tune it refuses.
std::vector<int32_t> BarHarmony(const std::vector<TuneStep>& tune);

// The layers of the arrangement, in the order they append their notes. The piano layer makes
// three voices from each step: its melody, harmony and bass notes.
enum class Layer : uint8_t {
  PianoMelody,
  PianoHarmony,
  PianoBass,
  StringChords,
  Bass,
  GuitarArpeggio,
  FluteDoubling,
  ViolinAccents,
  Vibraphone,
  Drums,
};

// Whether a layer's notes are tones of their bar's chord (strings, bass, guitar and vibraphone);
// the others follow the tune or the drum pattern.
bool PlaysTheBarChord(Layer layer);

// The chord the accompaniment plays in a bar: the major triad on `root`. `tones` are its keys,
// lowest first: the root, the major third and the fifth. A tone outside 1..127 is one the layers
// leave out; the wide type holds the tones of any harmony value.
struct BarChord {
  int32_t root;
  std::array<int64_t, 3> tones;

  friend bool operator==(const BarChord&, const BarChord&) = default;
};

// The chord of a bar with the harmony value `value` (1 or more): the triad a semitone below it.
BarChord BarChordOn(int32_t value);

// The song together with what made it: the layer of each note, index for index with
// `song.notes`, and the chord of each bar, or nothing for a bar the harmony grid leaves without
// one (there the chord layers rest; the drums play every bar).
struct Arrangement {
  Song song;
  std::vector<Layer> layers;
  std::vector<std::optional<BarChord>> chords;
};

// The arrangement whose song BuildFullOrchestra returns, note for note. Throws as it does.
Arrangement ArrangeFullOrchestra();
Arrangement ArrangeFullOrchestra(const std::vector<TuneStep>& tune);
