// A few-line Windows program for finding out how Wine ends a program that has the MIDI mapper
// open when Ctrl+C comes (docs/windows.md): it opens the mapper, plays a note every 100 ms and
// takes Ctrl+C as its argument says:
//   no-handler       no console handler: the system's own handling
//   handler-nothing  a handler that returns FALSE at once
//   default          midiOutReset, then FALSE
//   close            midiOutReset and midiOutClose, then FALSE
//   terminate        midiOutReset, then TerminateProcess with STATUS_CONTROL_C_EXIT
//   exit             midiOutReset, then ExitProcess with STATUS_CONTROL_C_EXIT
// Not part of the build:
//   x86_64-w64-mingw32-g++-posix -O2 -static -o mapper_ctrl_c.exe mapper_ctrl_c.cpp -lwinmm
// then, where Wine has a MIDI device (the test machine), `wine mapper_ctrl_c.exe MODE &`,
// `kill -INT` it once it prints, and look at how it ended.

#include "platform/windows_headers.h"

#include <mmsystem.h>

#include <cstdio>
#include <cstring>

namespace {

HMIDIOUT output;
const char* mode = "no-handler";

bool Is(const char* name) {
  return std::strcmp(mode, name) == 0;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (Is("handler-nothing")) {
    return FALSE;
  }
  midiOutReset(output);
  if (Is("close")) {
    midiOutClose(output);
  } else if (Is("terminate")) {
    TerminateProcess(GetCurrentProcess(), 0xC000013A);
  } else if (Is("exit")) {
    ExitProcess(0xC000013A);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    mode = argv[1];
  }
  if (midiOutOpen(&output, MIDI_MAPPER, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    return 1;
  }
  if (!Is("no-handler")) {
    SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
  }
  std::printf("playing, mode %s\n", mode);
  std::fflush(stdout);
  for (unsigned i = 0;; ++i) {
    const DWORD key = 48 + i % 24;
    midiOutShortMsg(output, 0x00640090 | (key << 8));
    Sleep(100);
    midiOutShortMsg(output, 0x00000080 | (key << 8));
  }
}
