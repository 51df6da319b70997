// Configures the recording platform of a program run as a child of a test, from the environment
// the test gives it, before the program's main runs:
//   VELMORA_RECORDING_LOG        file to write the recorded calls to
//   VELMORA_RECORDING_OPEN       result the open returns (decimal), 0 when unset
//   VELMORA_RECORDING_MESSAGES   end the program after this many messages
//   VELMORA_RECORDING_REAL_SLEEP set: the waits are waited, as by the real platform
//   VELMORA_RECORDING_HOLD_BEFORE_MAIN  set: the program waits here for ever, before its main
//                                runs, so before it opens the port or installs anything

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/recording_platform.h"

namespace {

const char* Variable(const char* name) {
  return std::getenv(name);
}

bool ConfigureFromEnvironment() {
  while (Variable("VELMORA_RECORDING_HOLD_BEFORE_MAIN") != nullptr) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (const char* open = Variable("VELMORA_RECORDING_OPEN")) {
    SetOpenResult(static_cast<MMRESULT>(std::stoul(open)));
  }
  if (const char* messages = Variable("VELMORA_RECORDING_MESSAGES")) {
    EndProgramAfterMessages(std::stoul(messages));
  }
  if (Variable("VELMORA_RECORDING_REAL_SLEEP") != nullptr) {
    SleepForReal();
  }
  if (const char* log = Variable("VELMORA_RECORDING_LOG")) {
    WriteLogOnExit(log);
  }
  return true;
}

[[maybe_unused]] const bool configured = ConfigureFromEnvironment();

}  // namespace
