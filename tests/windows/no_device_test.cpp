// The Windows program against the system's own winmm, on a machine with no MIDI output: the MIDI
// mapper will not open, so the program must report that and end.

#include <gtest/gtest.h>

#include <string>

#include "tests/windows/windows_process.h"

namespace {

// A hang would be a failure; a Wine start-up can take several seconds, so the guard is generous.
constexpr unsigned long TIME_LIMIT_MS = 60000;

// The failure text in code page 936, then the line end of a Windows text stream.
const std::string CANNOT_OPEN_LINE =
    "\xCE\xDE\xB7\xA8\xB4\xF2\xBF\xAA\x20\x4D\x49\x44\x49\x20\xC9\xE8\xB1\xB8"
    "\r\n";

TEST(WindowsProgramWithoutMidiDevice, ReportsTheClosedPortAndEndsWithStatusOne) {
  const ProgramRun run = RunProgram(VELMORA_PROGRAM, {}, TIME_LIMIT_MS);

  ASSERT_TRUE(run.finished) << "the program kept running although no MIDI device exists";
  EXPECT_EQ(run.exitCode, 1u);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, CANNOT_OPEN_LINE);
}

}  // namespace
