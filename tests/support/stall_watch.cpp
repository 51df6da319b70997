/*
 * Measures how late sleeping threads wake. The constructor starts one watcher per online processor
 * and one unpinned; the pinned ones share a single maximum, so a stall on any processor shows in
 * it. Take reads and clears both maxima while the watchers run on.
 */
#include "tests/support/stall_watch.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>

StallWatch::StallWatch() {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  for (int processor = 0; processor < processors; ++processor) {
    watchers_.emplace_back([this, processor] { Watch(processor, realTimeUs_); });
  }
  watchers_.emplace_back([this] { Watch(-1, normalUs_); });
}

StallWatch::~StallWatch() {
  // Set before joining, or the watchers would never leave their loops; each sees it after its
  // current sleep.
  stopping_ = true;
  for (std::thread& watcher : watchers_) {
    watcher.join();
  }
}

void StallWatch::Watch(int processor, std::atomic<std::int64_t>& longestUs) {
  if (processor >= 0) {
    // Where neither is permitted (without root) the watcher still watches, less sharply.
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(processor, &only);
    pthread_setaffinity_np(pthread_self(), sizeof only, &only);
    sched_param priority{};
    priority.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
  }
  using Clock = std::chrono::steady_clock;
  constexpr auto PERIOD = std::chrono::milliseconds(10);
  while (!stopping_) {
    // Counted afresh from now, so one long stall is not charged again to later rounds.
    const Clock::time_point asked = Clock::now() + PERIOD;
    std::this_thread::sleep_until(asked);
    const std::int64_t lateUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
    std::int64_t longest = longestUs.load();
    // A failed exchange reloads `longest`, so the loop ends once another watcher has stored a
    // value at least as large.
    while (lateUs > longest && !longestUs.compare_exchange_weak(longest, lateUs)) {
    }
  }
}

StallWatch::Longest StallWatch::Take() {
  // Exchanging reads and clears in one step, so no lateness is lost in between.
  return {realTimeUs_.exchange(0) / 1000.0, normalUs_.exchange(0) / 1000.0};
}
