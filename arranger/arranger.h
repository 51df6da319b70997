#pragma once

#include <vector>

#include "arranger/song.h"
#include "tune/tune.h"

// Arranges the built-in tune for the whole ensemble.
Song BuildFullOrchestra();

// Arranges any tune in the same way. Throws std::invalid_argument for a step with a negative
// duration, or a tune too long for its times to be expressed in milliseconds.
Song BuildFullOrchestra(const std::vector<TuneStep>& tune);
