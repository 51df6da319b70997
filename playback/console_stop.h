#pragma once

// Windows only: when the console stops the program (Ctrl+C, Ctrl+Break, or its window closed),
// the MIDI output is reset first (midiOutReset: every note and sound off), and then the system's
// own handling ends the process as before, with the same exit status.

// The console events, with the values Windows gives them.
inline constexpr unsigned long CONSOLE_CTRL_C = 0;
inline constexpr unsigned long CONSOLE_CTRL_BREAK = 1;
inline constexpr unsigned long CONSOLE_CLOSE = 2;
inline constexpr unsigned long CONSOLE_LOGOFF = 5;
inline constexpr unsigned long CONSOLE_SHUTDOWN = 6;

// Adds the handler below to the console's handlers. Called once the port is open.
void ResetMidiWhenConsoleStops();

// The handler: resets the port for the three stopping events, nothing for the others. Always
// false, so the event goes on to the system's handler, which ends the process.
bool ResetMidiOnConsoleEvent(unsigned long event);
