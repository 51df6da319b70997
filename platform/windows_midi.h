#pragma once

// The few names of the Windows multimedia MIDI API that the player uses. On Windows they are the
// system's own; elsewhere they are declared here, with the values Windows documents, and defined
// by a platform library of ours (a real one for playing, a recording one for tests).
//
// VELMORA_MIDI_STAND_IN selects our declarations on Windows too. The system headers declare the
// winmm and kernel32 functions as DLL imports, and a call through an import binds to the system
// DLL (kernel32 is always linked), never to a function of ours with the same name. Code built for
// the recording stand-in must therefore not see them; every part of such an executable is built
// with the definition (the tests of the Windows build pass it on).

#if defined(_WIN32) && !defined(VELMORA_MIDI_STAND_IN)

#include "platform/windows_headers.h"

// After windows.h, whose types it uses.
#include <mmsystem.h>

#else

#include <cstdint>

using UINT = unsigned int;
using DWORD = uint32_t;
using DWORD_PTR = uintptr_t;
using MMRESULT = UINT;

struct HMIDIOUT__;
using HMIDIOUT = HMIDIOUT__*;
using LPHMIDIOUT = HMIDIOUT*;

inline constexpr UINT MIDI_MAPPER = static_cast<UINT>(-1);
inline constexpr DWORD CALLBACK_NULL = 0x00000000;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

MMRESULT midiOutOpen(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags);
MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message);
// Silences every note and sound on the output at once.
MMRESULT midiOutReset(HMIDIOUT handle);
MMRESULT midiOutClose(HMIDIOUT handle);
void Sleep(DWORD milliseconds);

#endif
