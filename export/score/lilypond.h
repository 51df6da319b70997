#pragma once

#include <string>

#include "export/score/score.h"

// The score as LilyPond input for an A4 book: first the full score (the title, the tempo, every
// part on its staves, the chord symbols over the parts that show them), then one part per
// player, each starting on a page of its own with its bars of rest gathered into multi-bar
// rests. Notes, rests, ties, beams, clefs and dynamics are the model's; LilyPond only places
// them.
std::string BuildLilyPond(const Score& score);
