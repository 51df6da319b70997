#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sequencer/sequencer.h"

// One sounding note, put back together from its note-on and note-off.
struct RollNote {
  int32_t channel;
  int32_t key;
  int32_t velocity;
  int32_t startMs;
  int32_t endMs;
};

// Pairs every note-on with the note-off that ends it, in note-on order. A note-off ends the
// oldest sounding note of its channel and key; one that finds none, followed at the same instant
// by a note-on of that key, ends the note the note-on starts (a note of no length, whose note-off
// the event ordering puts first). A note never ended lasts until the last event.
std::vector<RollNote> PairNotes(const std::vector<MidiEvent>& events);

// Bars of sixteen ticks needed to reach the last event's time; at least one.
int32_t BarCount(const std::vector<MidiEvent>& events);

// Text made safe for XML character data and attribute values.
std::string EscapeXml(const std::string& text);

// The piano roll as an SVG document: time across with numbered bar lines, pitch up the side with
// note names at every C, the drums in a lane of their own with a row per key, one colour per
// instrument with a legend. Every note is one <rect> of class "note chN" (N its channel) that
// carries its key and times as data-key, data-start-ms and data-end-ms.
std::string BuildPianoRoll(const std::vector<MidiEvent>& events);
