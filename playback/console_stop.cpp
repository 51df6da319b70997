#include "playback/console_stop.h"

// Only the console's calls are taken from the system headers here; the MIDI calls are the
// port's (playback/midi_port.h), which may be the recording stand-in's.
#include "platform/windows_headers.h"

// From playback/midi_port.h, which is not included: it brings in the MIDI names, the system's or
// the stand-in's, and the stand-in's clash with the system headers.
void StopSending();
void SilenceStoppedPort();
void ResetMidiOnStop();

namespace {

// Between the stop's own silencing and the reset: time for a synthesizer outside the process to
// read those 32 messages before the reset's burst, which may overflow its input and take with it
// whatever is still waiting there (playback/midi_port.h). Short beside a user's Ctrl+C.
constexpr DWORD SILENCING_READ_MS = 100;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (!ResetMidiOnConsoleEvent(event)) {
    return FALSE;
  }
  // Ended here, with the status the system's own handler gives, rather than by that handler,
  // and without the library shutdown of ExitProcess: under Wine that handler ends a Ctrl+C with
  // status 0, and the shutdown crashes in Wine's MIDI driver (docs/windows.md). The output is
  // silent already and nothing of ours is left to flush.
  TerminateProcess(GetCurrentProcess(), CONSOLE_STOP_EXIT_STATUS);
  return TRUE;
}

}  // namespace

void ResetMidiWhenConsoleStops() {
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool ResetMidiOnConsoleEvent(unsigned long event) {
  if (event != CONSOLE_CTRL_C && event != CONSOLE_CTRL_BREAK && event != CONSOLE_CLOSE) {
    return false;
  }
  // The player's thread goes on while this one handles the event; a note it sent after the
  // silencing would sound on, so its sends stop first.
  StopSending();
  SilenceStoppedPort();
  Sleep(SILENCING_READ_MS);
  ResetMidiOnStop();
  return true;
}
