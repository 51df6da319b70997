// A program that silences before it stops, as the MIDI mapper does, for the tests of that: its
// "synthesizer" is standard output. It says "ready" once the handlers are in place, then waits
// to be stopped. With VELMORA_SILENCE_HANGS set its silencing never finishes.

#include <unistd.h>

#include <cstdlib>

#include "platform/stop_silence.h"

namespace {

void Say(const char* text, size_t length) {
  [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, text, length);
}

void Silence() {
  Say("silencing\n", 10);
  if (std::getenv("VELMORA_SILENCE_HANGS") != nullptr) {
    for (;;) {
      pause();
    }
  }
  Say("silenced\n", 9);
}

}  // namespace

int main() {
  SilenceBeforeStopping(&Silence);
  Say("ready\n", 6);
  for (;;) {
    pause();
  }
}
