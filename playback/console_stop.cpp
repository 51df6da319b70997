#include "playback/console_stop.h"

// Only the console's calls are taken from the system headers here; the MIDI calls are the
// port's (playback/midi_port.h), which may be the recording stand-in's.
#include "platform/windows_headers.h"

// From playback/midi_port.h, which is not included: it brings in the MIDI names, the system's or
// the stand-in's, and the stand-in's clash with the system headers.
void ResetMidiOnStop();

namespace {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  return ResetMidiOnConsoleEvent(event) ? TRUE : FALSE;
}

}  // namespace

void ResetMidiWhenConsoleStops() {
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool ResetMidiOnConsoleEvent(unsigned long event) {
  if (event == CONSOLE_CTRL_C || event == CONSOLE_CTRL_BREAK || event == CONSOLE_CLOSE) {
    ResetMidiOnStop();
  }
  return false;
}
