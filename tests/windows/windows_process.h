#pragma once

#include <string>

// What a finished child process left behind: its exit status and the exact bytes of its standard
// output and standard error.
struct ProgramRun {
  bool finished;  // false when it had to be ended after the time limit
  unsigned long exitCode;
  std::string out;
  std::string err;
};

// Runs a Windows program with no arguments and an empty standard input, its output streams each
// going to a file of their own (so neither can block on the other), and waits for it to end. A
// program still running after `timeoutMs` is terminated and reported as not finished.
ProgramRun RunProgram(const std::string& path, unsigned long timeoutMs);
