#include <iostream>  // the console streams are set up before the table below

#include "tune/tune.h"

// Placeholder until the tune is composed.
const std::vector<TuneStep> pianoEvents{
    {N(3, 0), N(1, -1), N(1, -2), 2},
    {N(5, 0), N(1, -1), N(1, -2), 2},
};
