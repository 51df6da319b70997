#pragma once

// Waiting for something a child process or a server does, with a limit.

#include <chrono>
#include <thread>

// Whether `condition` came true within `limit`, asked every 10 ms.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
