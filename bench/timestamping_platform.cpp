#include "bench/timestamping_platform.h"

#include <ctime>

#include "platform/realtime_priority.h"
#include "platform/windows_midi.h"

struct HMIDIOUT__ {};

namespace {

HMIDIOUT__ port;
std::vector<StampedMessage> stamps;

}  // namespace

void ReserveStamps(std::size_t count) {
  stamps.clear();
  stamps.reserve(count);
}

const std::vector<StampedMessage>& Stamps() {
  return stamps;
}

// The player's thread at the priority the real mapper gives it.
MMRESULT midiOutOpen(LPHMIDIOUT handle, UINT, DWORD_PTR, DWORD_PTR, DWORD) {
  RaiseToRealTimePriority();
  *handle = &port;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutShortMsg(HMIDIOUT, DWORD message) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  stamps.push_back({int64_t{now.tv_sec} * 1000000000 + now.tv_nsec, message});
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT) {
  return MMSYSERR_NOERROR;
}

// The benchmark's player is never stopped by a signal; there is nothing to silence.
MMRESULT midiOutReset(HMIDIOUT) {
  return MMSYSERR_NOERROR;
}
