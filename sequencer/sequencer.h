#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "arranger/song.h"

// One MIDI channel message and the moment it is sent. `status` carries the message kind with its
// channel bits zero; the channel is joined in only when the message is packed.
struct MidiEvent {
  int32_t time;  // milliseconds from the start of the song
  uint8_t status;
  uint8_t data1;
  uint8_t data2;
  int32_t channel;

  friend bool operator==(const MidiEvent&, const MidiEvent&) = default;
};

// The song as its time-ordered list of messages: channel volume on all sixteen channels, one
// program change per instrument, then a note-on and a note-off for every note.
std::vector<MidiEvent> BuildEvents(const Song& song);

// The moment a tick (a sixteenth note from the start) is played, in milliseconds. Saturates rather
// than overflows for a song longer than the clock can hold (about 24 days); the arranger refuses
// such tunes, so only a song built by hand gets there.
int32_t TickToMs(int64_t tick);

// The channels that strike notes in a list of messages: those with a note-on.
std::set<int32_t> SoundingChannels(const std::vector<MidiEvent>& events);
