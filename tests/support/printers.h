/*
 * GoogleTest finds these PrintTo overloads by argument type and uses them in failure messages, so
 * records show their fields instead of raw bytes.
 */
#pragma once

#include <ostream>

#include "arranger/arranger.h"
#include "arranger/song.h"
#include "sequencer/sequencer.h"

// Readable failure messages for the program's records.
inline void PrintTo(const Note& note, std::ostream* os) {
  *os << "{ch " << note.channel << " key " << note.pitch << " vel " << note.velocity << " at "
      << note.start << " for " << note.duration << "}";
}

// Indexed by the enumerator's value, so the names must keep the order and number of Layer's
// values.
inline void PrintTo(Layer layer, std::ostream* os) {
  static const char* const names[] = {
      "piano melody",    "piano harmony",  "piano bass",     "string chords", "bass",
      "guitar arpeggio", "flute doubling", "violin accents", "vibraphone",    "drums"};
  *os << names[static_cast<size_t>(layer)];
}

// The bytes are widened to int, or they would print as characters.
inline void PrintTo(const MidiEvent& event, std::ostream* os) {
  *os << "{" << event.time << " ms status 0x" << std::hex << int{event.status} << std::dec << " ch "
      << event.channel << " " << int{event.data1} << " " << int{event.data2} << "}";
}
