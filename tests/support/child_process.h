#pragma once

// What the tests of programs share: children with their standard streams in files (or closed, or
// on a pseudo-terminal), a given environment, and a guard that ends them when the test is done
// with them, even on failure; and temporary folders.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct ChildOptions {
  std::vector<std::string> arguments;              // the program first
  std::map<std::string, std::string> environment;  // replaces or adds to the test's own
  std::vector<std::string> unsetEnvironment;
  std::string stdoutPath = "/dev/null";
  std::string stderrPath = "/dev/null";
  bool closeStdout = false;  // standard output not open at all (stdoutPath unused)
};

// How a child ended.
struct ChildEnd {
  bool exited;  // false: ended by a signal
  int code;     // the exit status, or the signal
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  bool Running();
  // Waits for the child to end by itself; nothing if it has not within `limit` (it goes on).
  std::optional<ChildEnd> WaitFor(std::chrono::milliseconds limit);
  // Asks the child to stop (SIGTERM), then forces it after `grace`.
  ChildEnd Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Ends the child at once (SIGKILL), as a crash would, and waits for it.
  ChildEnd Kill();
  // Sends the child `signal` and waits for it to end.
  ChildEnd Signal(int signal);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<ChildEnd> end_;
};

std::string ReadFile(const std::string& path);

// A fresh private directory (mode 0700) removed again with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A pseudo-terminal for a child's output stream: name Path() as its stdoutPath or stderrPath and
// the child writes to a terminal; the test reads what it wrote from the other side. The terminal
// is in raw mode, so the bytes arrive as written (no "\r" added before "\n").
class PseudoTerminal {
 public:
  // `columns` above 0 gives the terminal that width (and 24 rows); 0 leaves its size unknown.
  explicit PseudoTerminal(unsigned short columns = 0);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool Opened() const { return terminal_ >= 0; }
  const std::string& Path() const { return path_; }
  // Everything written so far: reads until nothing more has come for a moment.
  std::string ReadWritten();
  // Everything `child` writes until it ends, read as it comes so that it never waits on a full
  // terminal.
  std::string ReadUntilEnd(ChildProcess& child);

 private:
  int controller_ = -1;
  int terminal_ = -1;  // held open, so the written bytes stay readable after the child ends
  std::string path_;
};
