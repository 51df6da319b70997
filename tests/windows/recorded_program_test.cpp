// The Windows program with the recording stand-in linked in place of winmm: what it writes to the
// console and the first messages it sends, as the stand-in logged them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "arranger/arranger.h"
#include "playback/console_stop.h"
#include "playback/midi_port.h"
#include "sequencer/sequencer.h"
#include "tests/support/console_texts.h"
#include "tests/support/recording_platform.h"
#include "tests/windows/windows_process.h"

namespace {

// A hang would be a failure; a Wine start-up can take several seconds, so the guard is generous.
constexpr unsigned long TIME_LIMIT_MS = 60000;

// The line end of a Windows text stream, which the console streams are.
const std::string LINE_END = "\r\n";

struct RecordedRun {
  ProgramRun run;
  std::optional<long long> stdoutAtFirstMessage;
  std::vector<RecordedCall> calls;
};

// Reads the stand-in's log into `recorded`.
void ReadLog(const TemporaryFile& log, RecordedRun& recorded) {
  std::istringstream lines(log.Read());
  const std::string stdoutPrefix = "stdout-at-first-message ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(stdoutPrefix, 0) == 0) {
      recorded.stdoutAtFirstMessage = std::stoll(line.substr(stdoutPrefix.size()));
    } else if (std::optional<RecordedCall> call = ParseCall(line)) {
      recorded.calls.push_back(*call);
    } else {
      ADD_FAILURE() << "unreadable log line: " << line;
    }
  }
}

RecordedRun RunRecordedProgram(std::size_t endAfterMessages) {
  const TemporaryFile log;
  RecordedRun recorded{
      RunProgram(RECORDED_PROGRAM,
                 {{"VELMORA_RECORDING_LOG", log.Path()},
                  {"VELMORA_RECORDING_OPEN", "0"},
                  {"VELMORA_RECORDING_MESSAGES", std::to_string(endAfterMessages)}},
                 TIME_LIMIT_MS),
      std::nullopt,
      {}};
  ReadLog(log, recorded);
  return recorded;
}

// The first `messageCount` messages of a repetition, with the waits before them.
std::vector<RecordedCall> StartOfRepetition(std::size_t messageCount) {
  std::vector<RecordedCall> calls;
  int64_t previous = 0;
  for (const MidiEvent& event : BuildEvents(BuildFullOrchestra())) {
    if (messageCount == 0) {
      break;
    }
    if (event.time > previous) {
      calls.push_back(SleepCall(static_cast<uint64_t>(event.time - previous)));
    }
    previous = event.time;
    calls.push_back(MessageCall(RecordedHandleValue(), PackShortMessage(event)));
    --messageCount;
  }
  return calls;
}

TEST(WindowsRecordedProgram, AnnouncesItselfThenSendsTheStartOfARepetition) {
  // Past the channel volumes and program changes, into the first notes and waits.
  constexpr std::size_t MESSAGES = 40;
  const RecordedRun recorded = RunRecordedProgram(MESSAGES);

  ASSERT_TRUE(recorded.run.finished) << "the stand-in did not end the program";
  EXPECT_EQ(recorded.run.exitCode, 0u) << "the stand-in ends the program with status 0";
  EXPECT_EQ(recorded.run.out, std::string(BANNER_BYTES) + LINE_END);
  EXPECT_EQ(recorded.run.err, "");
  EXPECT_EQ(recorded.stdoutAtFirstMessage, static_cast<long long>(recorded.run.out.size()))
      << "the banner is on standard output before the first message";

  ASSERT_FALSE(recorded.calls.empty());
  EXPECT_NE(recorded.calls[0].handle, 0u);
  std::vector<RecordedCall> expected = {
      OpenCall(recorded.calls[0].handle, MIDI_MAPPER, 0, 0, CALLBACK_NULL)};
  const std::vector<RecordedCall> start = StartOfRepetition(MESSAGES);
  expected.insert(expected.end(), start.begin(), start.end());
  EXPECT_EQ(recorded.calls, expected);
}

TEST(WindowsRecordedProgram, SetsUpEveryChannelBeforeTheFirstWait) {
  const Song song = BuildFullOrchestra();
  std::size_t atTimeZero = 0;
  for (const MidiEvent& event : BuildEvents(song)) {
    atTimeZero += event.time == 0 ? 1 : 0;
  }
  const RecordedRun recorded = RunRecordedProgram(atTimeZero);

  ASSERT_TRUE(recorded.run.finished);
  ASSERT_EQ(recorded.calls.size(), 1 + atTimeZero) << "the open, then the messages of time 0";
  std::multiset<uint64_t> sent;
  for (std::size_t i = 1; i < recorded.calls.size(); ++i) {
    ASSERT_EQ(recorded.calls[i].kind, CallKind::SHORT_MESSAGE) << "no wait at time 0";
    sent.insert(recorded.calls[i].message);
  }
  // Their order among the note-ons of time 0 is left to the sort, so only their presence counts.
  for (uint64_t channel = 0; channel < 16; ++channel) {
    SCOPED_TRACE(channel);
    // Control change 7 (channel volume) to 127, packed low byte first.
    EXPECT_EQ(sent.count(0x007F07B0u | channel), 1u);
  }
  for (const auto& [channel, program] : song.programs) {
    SCOPED_TRACE(channel);
    const uint64_t programChange =
        0xC0u | static_cast<uint64_t>(channel) | (static_cast<uint64_t>(program & 0xFF) << 8);
    EXPECT_EQ(sent.count(programChange), 1u);
  }
}

// Ctrl+C while the program plays: the stand-in logs a reset as the last thing the port does, and
// the process ends with the status Windows gives a program that Ctrl+C ends. The player's thread
// goes on while the handler runs: the stand-in's reset takes a while, as a real one may, and the
// program is stopped both at the song's pace and while it sends without waits, so that a message
// sent after the reset would be caught. It needs a console, which Wine
// gives a program on a terminal only, so CTest runs it on one (see CMakeLists.txt), and not in
// the listing.
TEST(WindowsRecordedProgram, DISABLED_CtrlCResetsTheOutputThenEndsTheProgramAsWindowsWould) {
  const struct {
    const char* what;
    EnvironmentChanges playing;
  } cases[] = {
      {"playing at the song's pace", {{"VELMORA_RECORDING_REAL_SLEEP", "1"}}},
      {"sending without waits", {{"VELMORA_RECORDING_KEEP_LAST", "1000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TemporaryFile log;
    EnvironmentChanges environment = c.playing;
    environment.emplace_back("VELMORA_RECORDING_LOG", log.Path());
    environment.emplace_back("VELMORA_RECORDING_OPEN", "0");
    environment.emplace_back("VELMORA_RECORDING_RESET_MS", "300");
    const StoppedRun stopped =
        RunProgramStoppedByCtrlC(RECORDED_PROGRAM, environment, 2000, TIME_LIMIT_MS);
    ASSERT_TRUE(stopped.eventSent) << "no console to send Ctrl+C on: run it on a terminal";
    ASSERT_TRUE(stopped.run.finished) << "Ctrl+C did not end the program";
    EXPECT_EQ(stopped.run.err, "");
    EXPECT_EQ(stopped.run.exitCode, CONSOLE_STOP_EXIT_STATUS) << std::hex << stopped.run.exitCode;

    RecordedRun recorded{stopped.run, std::nullopt, {}};
    ReadLog(log, recorded);
    ASSERT_GE(recorded.calls.size(), 3u) << "the open, messages, the reset";
    EXPECT_EQ(recorded.calls.front().kind, CallKind::OPEN);
    EXPECT_EQ(recorded.calls[1].kind, CallKind::SHORT_MESSAGE) << "it played before the stop";
    // The reset is the last thing the port does: nothing is sent after it.
    const auto reset =
        std::find(recorded.calls.begin(), recorded.calls.end(), ResetCall(RecordedHandleValue()));
    ASSERT_NE(reset, recorded.calls.end()) << "no reset";
    EXPECT_EQ(std::count_if(
                  reset, recorded.calls.end(),
                  [](const RecordedCall& call) { return call.kind == CallKind::SHORT_MESSAGE; }),
              0)
        << "messages after the reset";
    EXPECT_EQ(recorded.calls.back(), ResetCall(RecordedHandleValue()));
  }
}

}  // namespace
