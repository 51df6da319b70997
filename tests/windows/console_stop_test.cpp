// The Windows port's console handler, against the recording stand-in: which console events reset
// the port, and that every event goes on to the system's handler, which ends the process.

#include <gtest/gtest.h>

#include <vector>

#include "playback/console_stop.h"
#include "playback/midi_port.h"
#include "tests/recording_platform.h"

namespace {

TEST(ResetMidiOnConsoleEventTest, TheStoppingEventsResetThePortAndAllGoOnToTheSystem) {
  const struct {
    const char* what;
    unsigned long event;
    bool resets;
  } cases[] = {
      {"Ctrl+C", CONSOLE_CTRL_C, true},
      {"Ctrl+Break", CONSOLE_CTRL_BREAK, true},
      {"the console window closed", CONSOLE_CLOSE, true},
      {"the user logging off", CONSOLE_LOGOFF, false},
      {"the system shutting down", CONSOLE_SHUTDOWN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetRecording();
    hMidi = RecordedHandle();
    EXPECT_FALSE(ResetMidiOnConsoleEvent(c.event)) << "must not keep the process alive";
    const std::vector<RecordedCall> expected =
        c.resets ? std::vector<RecordedCall>{ResetCall(RecordedHandleValue())}
                 : std::vector<RecordedCall>{};
    EXPECT_EQ(RecordedCalls(), expected);
  }
}

}  // namespace
