/*
 * Stands in for the Windows MIDI output functions and Sleep, recording calls instead of playing
 * them. The test or the program's start-up code first sets the behaviour; the platform functions
 * then add to one shared Recording under one lock. Tests in the same process read the calls
 * directly, while a child process writes them as text lines that ParseCall turns back into calls.
 * The log is written at exit, at the message limit or at the first reset, and after a reset it
 * grows call by call.
 */
#include "tests/support/recording_platform.h"

#include <sys/stat.h>
#include <sys/types.h>

#if defined(_MSC_VER)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

namespace {

struct Recording {
  std::vector<RecordedCall> calls;
  MMRESULT openResult = MMSYSERR_NOERROR;
  std::optional<std::size_t> endAfterMessages;
  std::size_t messagesSent = 0;
  std::optional<std::string> logPath;
  std::optional<long long> stdoutBytesAtFirstMessage;
  bool sleepForReal = false;
  std::optional<std::size_t> keepLastMessages;
  unsigned resetMilliseconds = 0;
  bool reset = false;
};

// Built on first use, so that other files' static initialisation may configure it.
Recording& State() {
  static Recording recording;
  return recording;
}

// A reset can come from another thread (the console's handler on Windows) while the program's
// thread is sending; every call and the log take turns.
std::recursive_mutex& Turn() {
  // Recursive because midiOutShortMsg and midiOutReset call WriteLog, which locks again, while
  // they already hold the turn.
  static std::recursive_mutex turn;
  return turn;
}

// Only a recognisable value to hand out as the handle; nothing here dereferences it.
constexpr uintptr_t HANDLE_VALUE = 0x5e1d0;

const char* KindName(CallKind kind) {
  switch (kind) {
    case CallKind::OPEN:
      return "open";
    case CallKind::SHORT_MESSAGE:
      return "message";
    case CallKind::CLOSE:
      return "close";
    case CallKind::SLEEP:
      return "sleep";
    case CallKind::RESET:
      return "reset";
  }
  return "?";
}

// How much the program has written to standard output, when that is a file.
std::optional<long long> StdoutSize() {
#if defined(_MSC_VER)
  struct _stat64 status {};
  // Only a regular file has a size that tells how much was written, so a terminal or a pipe gives
  // nothing. Text still in the program's own buffers is not counted.
  if (_fstat64(_fileno(stdout), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
    return std::nullopt;
  }
#else
  struct stat status {};
  if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
#endif
  return static_cast<long long>(status.st_size);
}

// Rewrites the whole log from the recorded calls, so running again at exit after a reset repeats
// no line: calls appended meanwhile are in the list too. Without a path it does nothing.
void WriteLog() {
  const std::lock_guard turn(Turn());
  const Recording& state = State();
  if (!state.logPath) {
    return;
  }
  std::ofstream log(*state.logPath, std::ios::trunc);
  if (state.stdoutBytesAtFirstMessage) {
    log << "stdout-at-first-message " << *state.stdoutBytesAtFirstMessage << '\n';
  }
  for (const RecordedCall& call : state.calls) {
    log << FormatCall(call) << '\n';
  }
}

// After the reset the process is being ended, so each call of the port goes to the log at once.
void AppendToLog(const RecordedCall& call) {
  const Recording& state = State();
  if (state.logPath) {
    std::ofstream(*state.logPath, std::ios::app) << FormatCall(call) << '\n';
  }
}

// Records a call of the port; the caller holds the turn.
void Record(const RecordedCall& call) {
  Recording& state = State();
  // Goes into the list before the log, so that a later full rewrite still contains it.
  state.calls.push_back(call);
  if (state.reset) {
    AppendToLog(call);
  } else if (const std::optional<std::size_t> keep = state.keepLastMessages;
             keep && state.calls.size() > 1 + 2 * *keep) {
    // Dropped in batches, so that a call costs little on average; the open stays first.
    state.calls.erase(state.calls.begin() + 1,
                      state.calls.end() - static_cast<std::ptrdiff_t>(*keep));
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const RecordedCall& call) {
  return out << FormatCall(call);
}

RecordedCall OpenCall(uintptr_t handleAddress, uint64_t device, uint64_t callback,
                      uint64_t instance, uint64_t flags) {
  return {.kind = CallKind::OPEN,
          .handle = handleAddress,
          .device = device,
          .callback = callback,
          .instance = instance,
          .flags = flags};
}

RecordedCall MessageCall(uintptr_t handle, uint64_t message) {
  return {.kind = CallKind::SHORT_MESSAGE, .handle = handle, .message = message};
}

RecordedCall CloseCall(uintptr_t handle) {
  return {.kind = CallKind::CLOSE, .handle = handle};
}

RecordedCall ResetCall(uintptr_t handle) {
  return {.kind = CallKind::RESET, .handle = handle};
}

RecordedCall SleepCall(uint64_t milliseconds) {
  return {.kind = CallKind::SLEEP, .milliseconds = milliseconds};
}

// Writes every field whatever the kind, in a fixed order that ParseCall relies on. All are
// hexadecimal without a prefix except the milliseconds: message 0x64 gives "message=64", a wait of
// 142 gives "ms=142".
std::string FormatCall(const RecordedCall& call) {
  std::ostringstream out;
  out << KindName(call.kind) << std::hex << " handle=" << call.handle << " device=" << call.device
      << " callback=" << call.callback << " instance=" << call.instance << " flags=" << call.flags
      << " message=" << call.message << std::dec << " ms=" << call.milliseconds;
  return out.str();
}

// The inverse of FormatCall. An unknown kind, a field out of order or an unreadable number gives
// nothing.
std::optional<RecordedCall> ParseCall(const std::string& line) {
  std::istringstream in(line);
  std::string kind;
  in >> kind;
  RecordedCall call{CallKind::OPEN};
  if (kind == "open") {
    call.kind = CallKind::OPEN;
  } else if (kind == "message") {
    call.kind = CallKind::SHORT_MESSAGE;
  } else if (kind == "close") {
    call.kind = CallKind::CLOSE;
  } else if (kind == "sleep") {
    call.kind = CallKind::SLEEP;
  } else if (kind == "reset") {
    call.kind = CallKind::RESET;
  } else {
    return std::nullopt;
  }
  const auto field = [&](const char* name, auto& value, bool hex) {
    std::string key;
    std::getline(in >> std::ws, key, '=');
    if (key != name) {
      // Once the stream has failed, later reads do nothing, so the single check after the last
      // field covers them all.
      in.setstate(std::ios::failbit);
    }
    in >> (hex ? std::hex : std::dec) >> value;
  };
  field("handle", call.handle, true);
  field("device", call.device, true);
  field("callback", call.callback, true);
  field("instance", call.instance, true);
  field("flags", call.flags, true);
  field("message", call.message, true);
  field("ms", call.milliseconds, false);
  if (!in) {
    return std::nullopt;
  }
  return call;
}

HMIDIOUT RecordedHandle() {
  return reinterpret_cast<HMIDIOUT>(HANDLE_VALUE);
}
uintptr_t RecordedHandleValue() {
  return HANDLE_VALUE;
}

// Clears the settings along with the calls: open result, log path, message limit and the rest go
// back to their defaults, so a test must configure after this, not before.
void ResetRecording() {
  State() = Recording{};
}
void SetOpenResult(MMRESULT result) {
  State().openResult = result;
}
const std::vector<RecordedCall>& RecordedCalls() {
  // The live list, not a copy: later calls change it and may invalidate iterators into it.
  return State().calls;
}

void EndProgramAfterMessages(std::size_t messageCount) {
  State().endAfterMessages = messageCount;
}

void WriteLogOnExit(const std::string& logPath) {
  // Touching State() before atexit matters: exit handlers and static destructors run in reverse
  // order of registration, so WriteLog runs while the Recording still exists.
  State().logPath = logPath;
  std::atexit(&WriteLog);
}

void SleepForReal() {
  State().sleepForReal = true;
}

void KeepOnlyLastMessages(std::size_t messageCount) {
  State().keepLastMessages = messageCount;
}

void ResetTakes(unsigned milliseconds) {
  State().resetMilliseconds = milliseconds;
}

std::optional<long long> StdoutBytesAtFirstMessage() {
  return State().stdoutBytesAtFirstMessage;
}

MMRESULT midiOutOpen(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                     DWORD flags) {
  const std::lock_guard turn(Turn());
  Recording& state = State();
  // Recorded before the result is decided, so a refused open shows up too. What is kept is the
  // address of the caller's variable, not the handle, and on refusal that variable is left
  // untouched.
  Record(OpenCall(reinterpret_cast<uintptr_t>(handle), deviceId, callback, instance, flags));
  if (state.openResult == MMSYSERR_NOERROR && handle != nullptr) {
    *handle = RecordedHandle();
  }
  return state.openResult;
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message) {
  const std::lock_guard turn(Turn());
  Recording& state = State();
  // Measured before the first message is recorded, to show what had reached standard output by
  // then. The count is kept apart from the list because trimming shortens the list.
  if (state.messagesSent == 0) {
    state.stdoutBytesAtFirstMessage = StdoutSize();
  }
  Record(MessageCall(reinterpret_cast<uintptr_t>(handle), message));
  ++state.messagesSent;
  if (state.endAfterMessages && state.messagesSent >= *state.endAfterMessages) {
    // The program never ends by itself once it plays; end it here, log first.
    WriteLog();
    // _Exit runs no exit handlers and flushes no streams, so the log and the buffered output must
    // be written by hand first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutReset(HMIDIOUT handle) {
  unsigned takes = 0;
  {
    const std::lock_guard turn(Turn());
    Record(ResetCall(reinterpret_cast<uintptr_t>(handle)));
    // Only the first reset rewrites the log, with everything so far including itself; from then on
    // Record appends each call of the port.
    if (!State().reset) {
      State().reset = true;
      WriteLog();
    }
    takes = State().resetMilliseconds;
  }
  // Waited after the turn is released, so another thread can still make calls during a slow reset,
  // and they are recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(takes));
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT handle) {
  const std::lock_guard turn(Turn());
  Record(CloseCall(reinterpret_cast<uintptr_t>(handle)));
  return MMSYSERR_NOERROR;
}

void Sleep(DWORD milliseconds) {
  bool wait = false;
  {
    const std::lock_guard turn(Turn());
    if (!State().keepLastMessages) {
      // Bypasses Record, so a wait is neither trimmed nor appended to the log after a reset; it
      // reaches the file only through a full WriteLog.
      State().calls.push_back(SleepCall(milliseconds));
    }
    wait = State().sleepForReal;
  }
  // Also outside the lock: a long wait on the program's thread must not hold up a reset from
  // another one.
  if (wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}
