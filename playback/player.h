#pragma once

#include <vector>

#include "arranger/song.h"
#include "sequencer/sequencer.h"

// Sends every event once, in list order, through the port (SendShortMessage, on hMidi). Before
// each event it sleeps the gap from the previous event's time (from 0 for the first); a gap of
// zero or less sends at once.
void PlayEvents(const std::vector<MidiEvent>& events);

// Plays the song once: builds its event list, plays it, releases it.
void PlaySong(const Song& song);
