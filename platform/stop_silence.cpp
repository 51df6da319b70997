#include "platform/stop_silence.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "arranger/midi.h"

namespace {

constexpr int STOPPING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The handler's only state: the pipe that wakes the silencing thread, and whether a stopping
// signal has come already.
int wakeRead = -1;
int wakeWrite = -1;
volatile sig_atomic_t stopping = 0;

// Async-signal-safe: sigaction and raise only.
void EndByDefault(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t just{};
  sigemptyset(&just);
  sigaddset(&just, signal);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  raise(signal);
}

void OnStoppingSignal(int signal) {
  if (stopping != 0) {
    EndByDefault(signal);
    return;
  }
  stopping = 1;
  const int savedErrno = errno;
  const auto number = static_cast<unsigned char>(signal);
  // Nothing to do if it fails: the pipe is never full, it has room for one byte per signal.
  [[maybe_unused]] const ssize_t written = write(wakeWrite, &number, 1);
  errno = savedErrno;
}

void SilenceThenEnd(void (*silence)()) {
  unsigned char number = 0;
  for (;;) {
    const ssize_t got = read(wakeRead, &number, 1);
    if (got == 1) {
      break;
    }
    if (got < 0 && errno != EINTR) {
      return;  // no way to be woken: the signals end the process by default as before
    }
  }
  silence();
  EndByDefault(number);
  // Only a signal that is blocked or ignored after all gets here: end as its default would.
  std::_Exit(128 + number);
}

bool IsDefault(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

}  // namespace

std::vector<ChannelMessage> SilencingMessages() {
  std::vector<ChannelMessage> messages;
  for (uint8_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
    for (const uint8_t controller : STOP_SILENCING_CONTROLLERS) {
      messages.push_back({MessageKind::CONTROL_CHANGE, channel, controller, 0});
    }
  }
  return messages;
}

void SilenceBeforeStopping(void (*silence)()) {
  static std::once_flag once;
  std::call_once(once, [silence] {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return;
    }
    wakeRead = ends[0];
    wakeWrite = ends[1];
    // The thread is started before any handler, and with the stopping signals blocked, so that
    // the handler always has someone to wake and never runs on the thread it wakes.
    sigset_t blocked{};
    sigemptyset(&blocked);
    for (const int signal : STOPPING_SIGNALS) {
      sigaddset(&blocked, signal);
    }
    sigset_t previous{};
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread(&SilenceThenEnd, silence).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    struct sigaction action {};
    action.sa_handler = &OnStoppingSignal;
    action.sa_mask = blocked;
    action.sa_flags = SA_RESTART;
    for (const int signal : STOPPING_SIGNALS) {
      if (IsDefault(signal)) {
        sigaction(signal, &action, nullptr);
      }
    }
  });
}
