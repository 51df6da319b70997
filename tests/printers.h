/*
 * GoogleTest finds these overloads by argument type and uses them to print a record's fields when
 * a comparison fails.
 */
#pragma once

#include <ostream>

#include "arranger/song.h"
#include "sequencer/sequencer.h"

// Readable failure messages for the program's records.
inline void PrintTo(const Note& note, std::ostream* os) {
  *os << "{ch " << note.channel << " key " << note.pitch << " vel " << note.velocity << " at "
      << note.start << " for " << note.duration << "}";
}

// Bytes are widened to int, or they would print as characters, and std::dec undoes the lasting
// std::hex.
inline void PrintTo(const MidiEvent& event, std::ostream* os) {
  *os << "{" << event.time << " ms status 0x" << std::hex << int{event.status} << std::dec << " ch "
      << event.channel << " " << int{event.data1} << " " << int{event.data2} << "}";
}
