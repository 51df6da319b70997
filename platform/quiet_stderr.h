#pragma once

#include <mutex>

// Opening a route runs library code that may write to standard error by itself: libpulse, for
// one, when it finds neither XDG_RUNTIME_DIR nor a home directory it can make its runtime
// directory in (through ALSA's PulseAudio configuration hook, its plugin and FluidSynth's
// driver alike). The program writes nothing while a route opens, so for that while standard error
// points to /dev/null; afterwards it is the program's own again. One thread at a time keeps it
// quiet (a second waits), so that each puts back what was there before it.
class QuietStandardError {
 public:
  QuietStandardError();
  ~QuietStandardError();
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> turn_;
  int saved_;
};
