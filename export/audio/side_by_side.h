#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// Runs `work(i)` for every i below `count` on up to `threads` threads, the calling one included.
template <typename Work>
void SideBySide(size_t count, int threads, const Work& work) {
  std::atomic<size_t> next = 0;
  const auto worker = [&] {
    for (size_t i; (i = next++) < count;) {
      work(i);
    }
  };
  std::vector<std::thread> helpers;
  for (int helper = 1; helper < threads && static_cast<size_t>(helper) < count; ++helper) {
    helpers.emplace_back(worker);
  }
  worker();
  for (std::thread& helper : helpers) {
    helper.join();
  }
}
