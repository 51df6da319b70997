#include <cerrno>
#include <ctime>

#include "platform/windows_midi.h"

void Sleep(DWORD milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal cuts the sleep short; the rest of it is slept after the handler has run.
  timespec left{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &left) == EINTR) {
    remaining = left;
  }
}
