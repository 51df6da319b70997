#pragma once

#include <cstdint>

#include "platform/windows_midi.h"

// The channel messages the mapper passes on; anything else is dropped.
enum class MessageKind { NOTE_OFF, NOTE_ON, CONTROL_CHANGE, PROGRAM_CHANGE, OTHER };

struct ChannelMessage {
  MessageKind kind;
  uint8_t channel;  // 0..15
  uint8_t data1;    // key, controller or program, 0..127
  uint8_t data2;    // velocity or value, 0..127; 0 for a program change
};

// Splits a packed short message (status in the low byte, then data1, then data2). A note-on with
// velocity 0 is a note-off, as in MIDI. Data bytes keep their 7 MIDI bits.
ChannelMessage UnpackShortMessage(DWORD message);
