/*
 * The constructor starts one thread for each online processor, pinned to it and spinning under
 * SCHED_IDLE; the destructor raises the flag they poll and joins them.
 */
#include "tests/support/awake_processors.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

AwakeProcessors::AwakeProcessors() {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  for (int processor = 0; processor < processors; ++processor) {
    spinners_.emplace_back([this, processor] {
      cpu_set_t only;
      CPU_ZERO(&only);
      CPU_SET(processor, &only);
      pthread_setaffinity_np(pthread_self(), sizeof only, &only);
      sched_param none{};
      // Where SCHED_IDLE is refused the spinner would compete with the programs under test.
      if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0) {
        return;
      }
      while (!stopping_.load(std::memory_order_relaxed)) {
      }
    });
  }
}

AwakeProcessors::~AwakeProcessors() {
  // Must precede the joins: a spinning thread leaves its loop only on seeing this.
  stopping_ = true;
  for (std::thread& spinner : spinners_) {
    spinner.join();
  }
}
