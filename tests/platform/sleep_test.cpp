// Sleep, through the signals that interrupt it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>

#include "platform/windows_midi.h"

namespace {

// This is the type that a signal handler may write while the interrupted code reads it.
volatile sig_atomic_t alarmsCaught = 0;
void CountAlarm(int) {
  alarmsCaught = alarmsCaught + 1;
}

TEST(SleepTest, SleepsTheWholeTimeEvenWhenSignalsInterruptIt) {
  struct sigaction action {};
  action.sa_handler = &CountAlarm;  // no SA_RESTART: the signal interrupts the sleep
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // The first alarm comes after 20 ms and then one every 20 ms, so about seven fall within the 150
  // ms sleep.
  const itimerval every20ms{{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);

  alarmsCaught = 0;
  const auto start = std::chrono::steady_clock::now();
  Sleep(150);
  const auto slept = std::chrono::steady_clock::now() - start;

  // The timer stops before the old handler returns, since a late SIGALRM under the default action
  // would end the test program.
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GT(alarmsCaught, 0) << "the sleep was interrupted";
  EXPECT_GE(slept, std::chrono::milliseconds(150));
}

}  // namespace
