#pragma once

// A stand-in for the platform's MIDI and Sleep calls, linked into tests in place of the real
// layer. It plays nothing: it records every call, in order, and answers opens as told.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows_midi.h"

enum class CallKind { OPEN, SHORT_MESSAGE, CLOSE, SLEEP, RESET };

struct RecordedCall {
  CallKind kind;
  // OPEN: the address given for the handle; SHORT_MESSAGE, RESET and CLOSE: the handle itself.
  uintptr_t handle = 0;
  uint64_t device = 0;  // OPEN, and the open flags, callback and instance below
  uint64_t callback = 0;
  uint64_t instance = 0;
  uint64_t flags = 0;
  uint64_t message = 0;       // SHORT_MESSAGE
  uint64_t milliseconds = 0;  // SLEEP

  bool operator==(const RecordedCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RecordedCall& call);

RecordedCall OpenCall(uintptr_t handleAddress, uint64_t device, uint64_t callback,
                      uint64_t instance, uint64_t flags);
RecordedCall MessageCall(uintptr_t handle, uint64_t message);
RecordedCall CloseCall(uintptr_t handle);
RecordedCall ResetCall(uintptr_t handle);
RecordedCall SleepCall(uint64_t milliseconds);

// One call per line, and back.
std::string FormatCall(const RecordedCall& call);
std::optional<RecordedCall> ParseCall(const std::string& line);

// The handle a successful open writes; never dereferenced.
HMIDIOUT RecordedHandle();
uintptr_t RecordedHandleValue();

// Forgets every call and goes back to opens that succeed and a program that is never ended.
void ResetRecording();
void SetOpenResult(MMRESULT result);
const std::vector<RecordedCall>& RecordedCalls();

// For a program run as a child: after `messageCount` messages, write the log to `logPath` and end
// the process with status 0. The log is also written when the process exits by itself, and at
// once when the output is reset, since a reset comes as the process is being ended from outside;
// a call of the port after the reset is added to it at once, for the same reason.
void EndProgramAfterMessages(std::size_t messageCount);
void WriteLogOnExit(const std::string& logPath);
// For a program that sends without waits: waits are not recorded, and until the output is
// reset only the open and the last `messageCount` messages are kept (every call from the reset
// on is), so that the recording does not fill the memory.
void KeepOnlyLastMessages(std::size_t messageCount);
// The reset returns only after `milliseconds`, as a real one may take its time, and the
// program's other threads may call the port meanwhile: what they send then is logged after it.
void ResetTakes(unsigned milliseconds);
// For a program that is to be stopped from outside while it plays: Sleep also waits, as long as
// it is asked to.
void SleepForReal();

// How many bytes standard output held (as a file) when the first message was sent.
std::optional<long long> StdoutBytesAtFirstMessage();
