#pragma once

#include <atomic>
#include <thread>
#include <vector>

// Keeps every processor from halting while it lives: a thread held to each, at the lowest
// priority there is (SCHED_IDLE), runs whenever nothing else wants the processor. On the virtual
// machine the tests run on, a processor that halted for want of work is woken up to 30 ms late,
// which breaks the sound of a program whose threads sleep between periods; kept awake, the same
// machine wakes a waiting thread within 3 ms, as a desktop does from its processor's sleep. Any
// other thread takes the processor from these at once.
class AwakeProcessors {
 public:
  AwakeProcessors();
  ~AwakeProcessors();
  AwakeProcessors(const AwakeProcessors&) = delete;
  AwakeProcessors& operator=(const AwakeProcessors&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> spinners_;
};
