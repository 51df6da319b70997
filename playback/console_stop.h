#pragma once

// Windows only: when the console stops the program (Ctrl+C, Ctrl+Break, or its window closed),
// the port's sends stop for good, the port sends All Notes Off and All Sound Off on every
// channel, and a moment later the MIDI output is reset (midiOutReset: every note and sound off,
// the port's last call); then the process ends as the system's own handling ends it, with
// STATUS_CONTROL_C_EXIT.

// The console events, with the values Windows gives them.
inline constexpr unsigned long CONSOLE_CTRL_C = 0;
inline constexpr unsigned long CONSOLE_CTRL_BREAK = 1;
inline constexpr unsigned long CONSOLE_CLOSE = 2;
inline constexpr unsigned long CONSOLE_LOGOFF = 5;
inline constexpr unsigned long CONSOLE_SHUTDOWN = 6;

// The exit status Windows gives a console program that a console event ends.
inline constexpr unsigned long CONSOLE_STOP_EXIT_STATUS = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// Adds the handler below to the console's handlers. Called once the port is open.
void ResetMidiWhenConsoleStops();

// The handler's work: for the three stopping events it stops the port's sends, silences and
// resets the port, and gives true; the other events it leaves to the system, and gives false. Only
// the handler that the console calls then ends the process.
bool ResetMidiOnConsoleEvent(unsigned long event);
