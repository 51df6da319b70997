#pragma once

#include <string>
#include <utility>
#include <vector>

// What a finished child process left behind: its exit status and the exact bytes of its standard
// output and standard error.
struct ProgramRun {
  bool finished;  // false when it had to be ended after the time limit
  unsigned long exitCode;
  std::string out;
  std::string err;
};

// Variables given to a child in addition to (or in place of) those of the test's own environment.
using EnvironmentChanges = std::vector<std::pair<std::string, std::string>>;

// Runs a Windows program with no arguments and an empty standard input, its output streams each
// going to a file of their own (so neither can block on the other), and waits for it to end. A
// program still running after `timeoutMs` is terminated and reported as not finished.
ProgramRun RunProgram(const std::string& path, const EnvironmentChanges& environment,
                      unsigned long timeoutMs);

// As RunProgram, but on the test's console (one is made if the test has none), and after
// `stopAfterMs` the console is sent Ctrl+C, as a user at the console would; the test itself lets
// it pass. False in `eventSent` when the event could not be sent (no console to send it on,
// which is how Wine runs a program whose streams are not a terminal); the program is then ended
// at once.
struct StoppedRun {
  ProgramRun run;
  bool eventSent;
};
StoppedRun RunProgramStoppedByCtrlC(const std::string& path, const EnvironmentChanges& environment,
                                    unsigned long stopAfterMs, unsigned long timeoutMs);

// A fresh, empty file in the system's folder for temporary files, deleted with this object.
class TemporaryFile {
 public:
  TemporaryFile();
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& Path() const { return path_; }
  // The whole content, as bytes.
  std::string Read() const;

 private:
  std::string path_;
};
