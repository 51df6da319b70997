/*
 * Serializes sending and closing: the lock spans midiOutShortMsg, so CloseGate waits out a send
 * under way.
 */
#include "playback/send_gate.h"

void PassGate(SendGate& gate, HMIDIOUT handle, DWORD message) {
  const std::lock_guard lock(gate.turn);
  if (!gate.closed) {
    midiOutShortMsg(handle, message);
  }
}

void CloseGate(SendGate& gate) {
  const std::lock_guard lock(gate.turn);
  gate.closed = true;
}
