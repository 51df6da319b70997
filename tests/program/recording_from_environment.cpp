// Configures the recording platform of a program run as a child of a test, from the environment
// the test gives it, before the program's main runs:
//   VELMORA_RECORDING_LOG        file to write the recorded calls to
//   VELMORA_RECORDING_OPEN       result the open returns (decimal), 0 when unset
//   VELMORA_RECORDING_MESSAGES   end the program after this many messages
//   VELMORA_RECORDING_REAL_SLEEP set: the waits are waited, as by the real platform
//   VELMORA_RECORDING_KEEP_LAST  for a program sending without waits: keep only this many of
//                                the messages before the reset, and no waits
//   VELMORA_RECORDING_RESET_MS   the reset returns after this many milliseconds

#include <cstdlib>
#include <string>

#include "tests/support/recording_platform.h"

namespace {

const char* Variable(const char* name) {
  return std::getenv(name);
}

bool ConfigureFromEnvironment() {
  if (const char* open = Variable("VELMORA_RECORDING_OPEN")) {
    SetOpenResult(static_cast<MMRESULT>(std::stoul(open)));
  }
  if (const char* messages = Variable("VELMORA_RECORDING_MESSAGES")) {
    EndProgramAfterMessages(std::stoul(messages));
  }
  if (const char* keep = Variable("VELMORA_RECORDING_KEEP_LAST")) {
    KeepOnlyLastMessages(std::stoul(keep));
  }
  if (const char* resetMs = Variable("VELMORA_RECORDING_RESET_MS")) {
    ResetTakes(static_cast<unsigned>(std::stoul(resetMs)));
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
