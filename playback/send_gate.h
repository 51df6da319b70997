#pragma once

#include <mutex>

#include "platform/windows_midi.h"

// The way every message of the port goes out. Messages pass one at a time; once the gate is
// closed, none passes again. The stop closes it before it silences the output, so that nothing
// the player sends can sound after the silencing.
struct SendGate {
  std::mutex turn;
  bool closed = false;  // read and written with `turn` held
};

// Sends `message` on `handle` with midiOutShortMsg, unless the gate is closed.
void PassGate(SendGate& gate, HMIDIOUT handle, DWORD message);

// Closes the gate for good. When it returns, a message that was passing has gone out, and no
// other will.
void CloseGate(SendGate& gate);
