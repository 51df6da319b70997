#include "platform/realtime_priority.h"

#include <sched.h>
#include <sys/resource.h>

namespace {

// Under FluidSynth's audio threads (audio.realtime-prio, 60 by default), which must never wait
// for the player; above everything of normal priority, such as a compile.
constexpr int PLAYER_PRIORITY = 50;

bool RunAtFifoPriority(int priority) {
  sched_param parameter{};
  parameter.sched_priority = priority;
  // Thread 0 is the calling thread. No reset on fork: it would also keep the priority from the
  // threads started later, which are what needs it most.
  return sched_setscheduler(0, SCHED_FIFO, &parameter) == 0;
}

}  // namespace

void RaiseToRealTimePriority() {
  if (RunAtFifoPriority(PLAYER_PRIORITY)) {
    return;
  }
  // A user's limit below the priority asked for: the highest it allows.
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 1 &&
      limit.rlim_cur < static_cast<rlim_t>(PLAYER_PRIORITY)) {
    RunAtFifoPriority(static_cast<int>(limit.rlim_cur));
  }
}
