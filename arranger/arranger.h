#pragma once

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
// note, or -1 for a bar with neither. The accompaniment's chord in a bar is the major triad on
// one semitone below this value. Throws as BuildFullOrchestra does for a tune it refuses.
std::vector<int32_t> BarHarmony(const std::vector<TuneStep>& tune);
