// The player thread's real-time priority, where the system permits one.

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "platform/realtime_priority.h"

// Whether this process may put a thread at the lowest real-time priority, asked on a thread of
// its own.
bool RealTimePermitted() {
  bool permitted = false;
  std::thread([&] {
    sched_param lowest{};
    lowest.sched_priority = 1;
    permitted = sched_setscheduler(0, SCHED_FIFO, &lowest) == 0;
  }).join();
  return permitted;
}

// Where the system permits it (root, or a real-time limit), the thread runs first-in first-out at
// a real-time priority, and a thread it starts afterwards (as the audio library's are) inherits
// it. Where not, it stays as it was, and nothing fails. On threads of their own, so that the
// test's thread keeps its priority.
TEST(RaiseToRealTimePriorityTest, RaisesTheThreadAndWhatItStartsWherePermitted) {
  int policy = -1;
  int inherited = -1;
  std::thread([&] {
    RaiseToRealTimePriority();
    policy = sched_getscheduler(0);
    std::thread([&] { inherited = sched_getscheduler(0); }).join();
  }).join();
  const int expected = RealTimePermitted() ? SCHED_FIFO : SCHED_OTHER;
  EXPECT_EQ(policy, expected);
  EXPECT_EQ(inherited, expected);
}
