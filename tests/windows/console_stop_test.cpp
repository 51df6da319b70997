// The Windows port's console handler, against the recording stand-in: which console events
// silence and reset the port, and that nothing is sent after that reset.

#include <gtest/gtest.h>

#include <vector>

#include "playback/console_stop.h"
#include "playback/midi_port.h"
#include "playback/player.h"
#include "tests/support/recording_platform.h"

namespace {

TEST(ResetMidiOnConsoleEventTest, OnlyTheStoppingEventsSilenceAndResetThePortForGood) {
  // The stopping events come last: the first of them stops the port's sends for good.
  const struct {
    const char* what;
    unsigned long event;
    bool resets;
  } cases[] = {
      {"the user logging off", CONSOLE_LOGOFF, false},
      {"the system shutting down", CONSOLE_SHUTDOWN, false},
      {"Ctrl+C", CONSOLE_CTRL_C, true},
      {"Ctrl+Break", CONSOLE_CTRL_BREAK, true},
      {"the console window closed", CONSOLE_CLOSE, true},
  };
  const MidiEvent noteOn = {0, NOTE_ON, 60, 100, 0};
  const RecordedCall noteOnCall = MessageCall(RecordedHandleValue(), PackShortMessage(noteOn));
  // A stop: All Notes Off (controller 123) and All Sound Off (120) on each channel, then the
  // reset, and nothing of the player's after it.
  std::vector<RecordedCall> stop;
  for (DWORD channel = 0; channel < 16; ++channel) {
    stop.push_back(MessageCall(RecordedHandleValue(), 0xB0 | channel | (123 << 8)));
    stop.push_back(MessageCall(RecordedHandleValue(), 0xB0 | channel | (120 << 8)));
  }
  stop.push_back(ResetCall(RecordedHandleValue()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetRecording();
    hMidi = RecordedHandle();
    EXPECT_EQ(ResetMidiOnConsoleEvent(c.event), c.resets);
    PlayEvents({noteOn});
    Send(noteOn.status, noteOn.data1, noteOn.data2);
    const std::vector<RecordedCall> expected =
        c.resets ? stop : std::vector<RecordedCall>{noteOnCall, noteOnCall};
    EXPECT_EQ(RecordedCalls(), expected);
  }
}

}  // namespace
