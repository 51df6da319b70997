// Silencing before a stop: the messages it sends, and how a stopping signal ends a program that
// silences first (tests/platform/stop_silence_child.cpp, whose "synthesizer" is its standard
// output).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/stop_silence.h"
#include "tests/support/child_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SilencingMessagesTest, AllNotesOffThenAllSoundOffOnEveryChannel) {
  const std::vector<ChannelMessage> messages = SilencingMessages();
  ASSERT_EQ(messages.size(), 32u);
  for (uint8_t channel = 0; channel < 16; ++channel) {
    SCOPED_TRACE(static_cast<int>(channel));
    // Each channel takes two neighbouring places in the list: for channel 3, index 6 holds
    // controller 123 and index 7 holds controller 120.
    for (const auto& [index, controller] : {std::pair{2 * channel, 123}, {2 * channel + 1, 120}}) {
      const ChannelMessage& message = messages[static_cast<size_t>(index)];
      EXPECT_EQ(static_cast<int>(message.kind), static_cast<int>(MessageKind::CONTROL_CHANGE));
      EXPECT_EQ(message.channel, channel);
      EXPECT_EQ(message.data1, controller);
      EXPECT_EQ(message.data2, 0);
    }
  }
}

// The helper, its output in a file of the test's own; `shell` runs it through sh -c first.
class StoppedChild {
 public:
  explicit StoppedChild(const std::string& shell = "", bool hangs = false) {
    ChildOptions options;
    // The helper's path is the shell's $0. Because exec replaces the shell, the helper keeps the
    // process id that Signal uses, and it inherits the signals that `shell` has set to be ignored.
    options.arguments = {"/bin/sh", "-c", shell + "exec \"$0\"", STOP_SILENCE_CHILD};
    if (hangs) {
      options.environment.emplace("VELMORA_SILENCE_HANGS", "1");
    }
    options.stdoutPath = directory_.File("out");
    child_ = std::make_unique<ChildProcess>(options);
  }

  // Has to be true before a signal is sent: until the handlers are in place, a stopping signal
  // would end the helper with nothing silenced.
  bool Ready() { return Saw("ready\n"); }
  // Reads the whole output file again every 5 ms, for up to 5 seconds, and accepts the text
  // anywhere in it.
  bool Saw(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(5);
    while (Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  std::string Output() const { return ReadFile(directory_.File("out")); }
  void Signal(int signal) { kill(child_->Pid(), signal); }
  ChildProcess& Process() { return *child_; }

 private:
  // Declared before the child so that it is made first and destroyed last: the output file's
  // directory exists for as long as the child object does.
  TemporaryDirectory directory_;
  std::unique_ptr<ChildProcess> child_;
};

TEST(SilenceBeforeStoppingTest, EachStoppingSignalSilencesThenEndsTheProcessAsItWould) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    StoppedChild child;
    ASSERT_TRUE(child.Ready());
    child.Signal(signal);
    const std::optional<ChildEnd> end = child.Process().WaitFor(seconds(5));
    ASSERT_TRUE(end.has_value()) << "still running";
    // Not having exited means that a signal ended it, and the code is then that signal's number.
    EXPECT_FALSE(end->exited) << "exited with " << end->code;
    EXPECT_EQ(end->code, signal);
    EXPECT_EQ(child.Output(), "ready\nsilencing\nsilenced\n");
  }
}

TEST(SilenceBeforeStoppingTest, ASignalTheProcessWasToldToIgnoreStaysIgnored) {
  // An empty trap makes the shell ignore SIGHUP, and an ignored signal stays ignored through exec.
  StoppedChild child("trap '' HUP; ");
  ASSERT_TRUE(child.Ready());
  child.Signal(SIGHUP);
  EXPECT_FALSE(child.Process().WaitFor(milliseconds(300)).has_value()) << "ended by SIGHUP";
  EXPECT_EQ(child.Output(), "ready\n");
  // SIGTERM shows that the handlers were in place all along, so the quiet after SIGHUP came from
  // that signal being ignored.
  child.Signal(SIGTERM);
  const std::optional<ChildEnd> end = child.Process().WaitFor(seconds(5));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, SIGTERM);
  EXPECT_EQ(child.Output(), "ready\nsilencing\nsilenced\n");
}

TEST(SilenceBeforeStoppingTest, ASecondSignalEndsAProcessWhoseSilencingHangs) {
  StoppedChild child("", true);
  ASSERT_TRUE(child.Ready());
  child.Signal(SIGINT);
  // The second signal may only follow once the silencing has begun. Two SIGINTs sent together
  // could merge into one while the first is pending, and the helper would then hang on.
  ASSERT_TRUE(child.Saw("silencing\n"));
  EXPECT_FALSE(child.Process().WaitFor(milliseconds(200)).has_value())
      << "did not wait for the silencing";
  child.Signal(SIGINT);
  const std::optional<ChildEnd> end = child.Process().WaitFor(seconds(5));
  ASSERT_TRUE(end.has_value()) << "a second Ctrl+C did not end it";
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->code, SIGINT);
}

}  // namespace
