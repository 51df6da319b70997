#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/windows_midi.h"

namespace {

constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;
// The kernel wakes a sleeper a few tens of microseconds after its time even with the least
// timer slack; the sleep ends this much early and the rest is waited out on the clock, which
// costs at most that much of a core per wait. Not by yielding: on a busy core a yield can hand
// the rest of a time slice, milliseconds, to another task.
constexpr int64_t SPIN_BEFORE_DEADLINE_NS = 300000;

int64_t Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * NANOSECONDS_PER_SECOND + now.tv_nsec;
}

timespec At(int64_t nanoseconds) {
  return {static_cast<time_t>(nanoseconds / NANOSECONDS_PER_SECOND),
          static_cast<long>(nanoseconds % NANOSECONDS_PER_SECOND)};
}

// The default slack of 50 us lets the kernel end every sleep that much later, to batch wakeups;
// the player wants its time instead. The slack belongs to the thread, so each sleeping thread
// asks once.
void LeastTimerSlackForThisThread() {
  thread_local bool asked = false;
  if (!asked) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    asked = true;
  }
}

}  // namespace

void Sleep(DWORD milliseconds) {
  // The end is fixed when the call starts, so neither a signal nor a late wakeup moves it.
  const int64_t deadline = Now() + int64_t{milliseconds} * 1000000;
  LeastTimerSlackForThisThread();
  const timespec wakeAt = At(deadline - SPIN_BEFORE_DEADLINE_NS);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wakeAt, nullptr) == EINTR) {
  }
  while (Now() < deadline) {
  }
}
