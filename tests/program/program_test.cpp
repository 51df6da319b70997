// The program itself, run as a child process with the recording platform in place of the real one.

#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "arranger/arranger.h"
#include "playback/midi_port.h"
#include "sequencer/sequencer.h"
#include "tests/support/child_process.h"
#include "tests/support/console_texts.h"
#include "tests/support/recording_platform.h"

namespace {

// Everything is copied out of the run's files, so it stays valid after their directory is gone.
struct ProgramRun {
  ChildEnd end;
  std::string out;
  std::string err;
  // Empty when the log has no such line, as when no message was sent.
  std::optional<long long> stdoutAtFirstMessage;
  std::vector<RecordedCall> calls;
};

// A log line is either the size of standard output at the first message or one recorded call. Any
// other line fails the test, but reading goes on, so the remaining calls are still collected.
void ReadLog(const std::string& path, ProgramRun& run) {
  std::istringstream log(ReadFile(path));
  std::string line;
  while (std::getline(log, line)) {
    const std::string prefix = "stdout-at-first-message ";
    // A search from the end limited to position 0 matches only at the start of the line.
    if (line.rfind(prefix, 0) == 0) {
      run.stdoutAtFirstMessage = std::stoll(line.substr(prefix.size()));
    } else if (std::optional<RecordedCall> call = ParseCall(line)) {
      run.calls.push_back(*call);
    } else {
      ADD_FAILURE() << "unreadable log line: " << line;
    }
  }
}

// Runs the recorded program; a generous limit only guards against a hang.
ProgramRun RunRecordedProgram(MMRESULT openResult, std::size_t endAfterMessages) {
  const TemporaryDirectory directory;
  ChildOptions options;
  options.arguments = {RECORDED_PROGRAM};
  // The child gets its orders through the environment: where to log, what the open returns, and
  // after how many messages to end, since the program itself repeats the song without end.
  options.environment = {{"VELMORA_RECORDING_LOG", directory.File("calls.log")},
                         {"VELMORA_RECORDING_OPEN", std::to_string(openResult)},
                         {"VELMORA_RECORDING_MESSAGES", std::to_string(endAfterMessages)}};
  options.stdoutPath = directory.File("stdout");
  options.stderrPath = directory.File("stderr");
  ChildProcess child(options);
  EXPECT_TRUE(child.Started());
  const std::optional<ChildEnd> end = child.WaitFor(std::chrono::seconds(30));
  EXPECT_TRUE(end.has_value()) << "the recorded program did not end";
  // The values in braces are evaluated in order, so the files are read only after Stop has
  // returned. value_or evaluates its argument in either case, so Stop is also called on a child
  // that has already ended.
  ProgramRun run{end.value_or(child.Stop()),
                 ReadFile(options.stdoutPath),
                 ReadFile(options.stderrPath),
                 std::nullopt,
                 {}};
  ReadLog(directory.File("calls.log"), run);
  return run;
}

// What one repetition must send: every event of the arranged song, packed, after the gap from
// the previous event's time.
std::vector<RecordedCall> OneRepetition() {
  std::vector<RecordedCall> calls;
  int64_t previous = 0;
  for (const MidiEvent& event : BuildEvents(BuildFullOrchestra())) {
    // Only a forward step sleeps, as in PlayEvents. Equal or smaller times add no call, but they
    // still become the time the next gap counts from.
    if (event.time > previous) {
      calls.push_back(SleepCall(static_cast<uint64_t>(event.time - previous)));
    }
    previous = event.time;
    calls.push_back(MessageCall(RecordedHandleValue(), PackShortMessage(event)));
  }
  return calls;
}

// The address of the handle variable belongs to the child process and cannot be known here, so
// callers pass in the one from the recorded call and check separately that it is not null.
RecordedCall TheOpen(uintptr_t handleAddress) {
  return OpenCall(handleAddress, MIDI_MAPPER, 0, 0, CALLBACK_NULL);
}

TEST(ProgramTest, WhenTheOpenFailsItSaysSoOnStandardErrorAndEndsWithStatusOne) {
  for (const MMRESULT result : {MMSYSERR_ERROR, MMSYSERR_NODRIVER, MMSYSERR_BADDEVICEID}) {
    SCOPED_TRACE(result);
    const ProgramRun run = RunRecordedProgram(result, 1);
    EXPECT_TRUE(run.end.exited);
    EXPECT_EQ(run.end.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string(CANNOT_OPEN_BYTES) + "\n");
    // The text is 18 bytes in code page 936, and the newline makes 19.
    EXPECT_EQ(run.err.size(), 19u);
    ASSERT_EQ(run.calls.size(), 1u) << "nothing but the open";
    EXPECT_NE(run.calls[0].handle, 0u);
    EXPECT_EQ(run.calls[0], TheOpen(run.calls[0].handle));
  }
}

TEST(ProgramTest, WhenTheOpenSucceedsItAnnouncesThenPlaysTheSongOverAndOver) {
  const std::vector<RecordedCall> repetition = OneRepetition();
  // Counted without the sleeps, because the recording platform's limit is in messages. Twice this
  // number ends the child exactly at the end of the second repetition.
  std::size_t messagesPerRepetition = 0;
  for (const RecordedCall& call : repetition) {
    messagesPerRepetition += call.kind == CallKind::SHORT_MESSAGE ? 1 : 0;
  }
  ASSERT_GT(messagesPerRepetition, 0u);

  const ProgramRun run = RunRecordedProgram(MMSYSERR_NOERROR, 2 * messagesPerRepetition);
  EXPECT_TRUE(run.end.exited) << "ended by the recording platform after the second repetition";
  EXPECT_EQ(run.out, std::string(BANNER_BYTES) + "\n");
  EXPECT_EQ(run.err, "");
  // Standard output is a file here, which is normally buffered in full. Its size at the first
  // message equals its final size only if the whole banner had been written out by then.
  EXPECT_EQ(run.stdoutAtFirstMessage, static_cast<long long>(run.out.size()))
      << "the banner is flushed before anything is played";

  ASSERT_FALSE(run.calls.empty());
  EXPECT_NE(run.calls[0].handle, 0u);
  std::vector<RecordedCall> expected = {TheOpen(run.calls[0].handle)};
  expected.insert(expected.end(), repetition.begin(), repetition.end());
  // The second repetition follows the first at once: its first events are at time 0.
  expected.insert(expected.end(), repetition.begin(), repetition.end());
  EXPECT_EQ(run.calls, expected);
  // Call 0 is the open and the first repetition fills 1 to n, so index 1 + n is where the second
  // begins. The size is asserted first to keep that index in range.
  ASSERT_EQ(run.calls.size(), 1 + 2 * repetition.size());
  EXPECT_EQ(run.calls[1 + repetition.size()].kind, CallKind::SHORT_MESSAGE)
      << "no wait between the repetitions";
}

TEST(ProgramTest, OnAUtf8TerminalBothTextsAreShownInUtf8) {
  const struct {
    MMRESULT openResult;
    std::string out;
    std::string err;
  } cases[] = {
      {MMSYSERR_NOERROR, "全乐器交响乐版《Velmora》播放中...\n", ""},
      {MMSYSERR_NODRIVER, "", "无法打开 MIDI 设备\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openResult);
    const TemporaryDirectory directory;
    // Terminals take the place of the files used above: written to a file, the texts stay in code
    // page 936, and on a UTF-8 terminal they must arrive converted.
    PseudoTerminal out;
    PseudoTerminal err;
    ASSERT_TRUE(out.Opened() && err.Opened());
    ChildOptions options;
    options.arguments = {RECORDED_PROGRAM};
    options.environment = {{"VELMORA_RECORDING_LOG", directory.File("calls.log")},
                           {"VELMORA_RECORDING_OPEN", std::to_string(c.openResult)},
                           {"VELMORA_RECORDING_MESSAGES", "1"},
                           {"LANG", "C.UTF-8"}};
    // LC_ALL and LC_CTYPE take precedence over LANG, so a value inherited from the test's
    // environment would override the UTF-8 locale set here.
    options.unsetEnvironment = {"LC_ALL", "LC_CTYPE"};
    options.stdoutPath = out.Path();
    options.stderrPath = err.Path();
    ChildProcess child(options);
    ASSERT_TRUE(child.Started());
    EXPECT_TRUE(child.WaitFor(std::chrono::seconds(30)).has_value());
    EXPECT_EQ(out.ReadWritten(), c.out);
    EXPECT_EQ(err.ReadWritten(), c.err);
  }
}

}  // namespace

namespace {

// Converts with iconv directly rather than through the program's own conversion, so the byte
// constants are checked independently of it.
std::string Utf8FromCodePage936(std::string_view bytes) {
  iconv_t converter = iconv_open("UTF-8", "GBK");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "no GBK converter";
    return {};
  }
  std::string in(bytes);
  // Four bytes for each input byte is the most UTF-8 needs for one character, so the output cannot
  // run out of room.
  std::string out(4 * in.size() + 4, '\0');
  char* inPointer = in.data();
  char* outPointer = out.data();
  std::size_t inLeft = in.size();
  std::size_t outLeft = out.size();
  // iconv moves the pointers and lowers both counts as it goes: inLeft at 0 means all the input
  // was used, and outLeft is the unused tail that the resize cuts off.
  const std::size_t converted = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
  iconv_close(converter);
  EXPECT_NE(converted, static_cast<std::size_t>(-1));
  EXPECT_EQ(inLeft, 0u);
  out.resize(out.size() - outLeft);
  return out;
}

TEST(ConsoleTextsTest, AreTheCodePage936BytesOfTheTexts) {
  EXPECT_EQ(Utf8FromCodePage936(CANNOT_OPEN_BYTES), "无法打开 MIDI 设备");
  EXPECT_EQ(Utf8FromCodePage936(BANNER_BYTES), "全乐器交响乐版《Velmora》播放中...");
  // Six Chinese characters at two bytes each, plus "MIDI" and two spaces, make 18.
  EXPECT_EQ(CANNOT_OPEN_BYTES.size(), 18u);
}

}  // namespace
