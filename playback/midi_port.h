#pragma once

#include <cstdint>

#include "platform/windows_midi.h"
#include "sequencer/sequencer.h"

// The one MIDI output of the process: null until OpenMidi succeeds, never cleared.
extern HMIDIOUT hMidi;

// Opens the MIDI mapper without a callback; true exactly when the platform reports no error.
bool OpenMidi();

// Closes the port. The player never calls it: the port stays open for the life of the process.
void CloseMidi();

// Silences the port: midiOutReset, every note and sound off. The player never calls it; on
// Windows the console's stop does (playback/console_stop.h), on Linux the platform layer does
// the same by itself when a signal stops the program.
void ResetMidiOnStop();

// The stop's own silencing, All Notes Off then All Sound Off on every channel, sent past the
// closed gate by the one that closed it (StopSending), before the reset. Under Wine the reset is
// a burst of 512 messages (the mapper resets its port once for each of the 16 channels) that can
// overflow a synthesizer's input, and the kernel's sequencer then drops every message waiting
// there; these 32 come first, so that a synthesizer that reads them meanwhile is silenced.
void SilenceStoppedPort();

// Stops every send of the port for good (playback/send_gate.h): when it returns, a message that
// was going out has gone, and none will follow. The console's stop calls it before the reset.
void StopSending();

// Sends one packed short message on hMidi, unless sending has stopped. Every message of the
// port goes out here, the player's included, but the stop's own silencing (above).
void SendShortMessage(DWORD message);

// Sends one three-byte message: status in bits 0-7, data1 in bits 8-15, data2 in bits 16-23.
void Send(uint8_t status, uint8_t data1, uint8_t data2);

// The short message of an event: the low byte of (status | channel), then data1 and data2, the
// top byte zero. Nothing is checked or masked beyond that; keeping the fields in range is the
// caller's part.
DWORD PackShortMessage(const MidiEvent& event);
