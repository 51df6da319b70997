#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

// Watches the machine for spells in which a thread that asked to be woken was not run: a thread
// at the highest real-time priority on each processor, and one at normal priority, each asking
// every 10 ms. A spell that a real-time one sees is the machine's own (its timer, or the host's
// hold on a virtual machine's processor), not the scheduling of the programs on it: sound that a
// recording lost in such a spell tells nothing of the program that played it.
class StallWatch {
 public:
  StallWatch();
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  struct Longest {
    double realTimeMs = 0;  // the longest wake-up past its time, at real-time priority
    double normalMs = 0;    // and at normal priority
  };
  // The longest since the last call (or the start).
  Longest Take();

 private:
  // `processor` is the one a real-time watcher is held to; a negative one watches at normal
  // priority, wherever it is run.
  void Watch(int processor, std::atomic<std::int64_t>& longestUs);

  std::atomic<std::int64_t> realTimeUs_{0};
  std::atomic<std::int64_t> normalUs_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> watchers_;
};
