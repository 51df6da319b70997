/*
 * Starts programs for tests and collects how they end, with helpers for files, temporary folders
 * and pseudo-terminals. A ChildProcess spawns in its constructor; from then on a status taken by
 * waitpid is kept in end_, because the system hands it out only once. The waiting and stopping
 * methods all go through Running(), which notices an end and guards against signalling a process
 * already collected. PseudoTerminal is read while the child runs, so its output cannot fill the
 * terminal and block it.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// Starts from the test's own environment, removes the unset names, then applies the given ones, so
// a name in both lists ends up set. Entries are split at the first '=' only: "A=b=c" gives A the
// value "b=c".
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) {
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  for (const std::string& name : options.unsetEnvironment) {
    variables.erase(name);
  }
  for (const auto& [name, value] : options.environment) {
    variables[name] = value;
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) {
    result.push_back(name + "=" + value);
  }
  return result;
}

// The pointers lead into the strings themselves, so the vector must outlive their use and stay
// unchanged. The null at the end is how posix_spawn finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

ChildEnd EndFromStatus(int status) {
  if (WIFEXITED(status)) {
    return {true, WEXITSTATUS(status)};
  }
  return {false, WTERMSIG(status)};
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  std::vector<std::string> arguments = options.arguments;
  std::vector<std::string> environment = ChildEnvironment(options);
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.closeStdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first argument must be a path to the program. On
  // failure pid_ stays -1, and Started() and Running() are both false.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Waiting after the kill collects the child, so none is left as a zombie.
ChildProcess::~ChildProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::Running() {
  // Once the child is collected its pid may be given to another process, so it must not be waited
  // for or signalled again.
  if (pid_ <= 0 || end_) {
    return false;
  }
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    end_ = EndFromStatus(status);
    return false;
  }
  return true;
}

std::optional<ChildEnd> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return end_;
}

// A child that had already ended keeps its own result; one that never started gives {false, 0}.
ChildEnd ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (Running()) {
    kill(pid_, SIGTERM);
    if (!WaitFor(grace)) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      end_ = EndFromStatus(status);
    }
  }
  return end_.value_or(ChildEnd{false, 0});
}

ChildEnd ChildProcess::Kill() {
  return Signal(SIGKILL);
}

// Waits without a limit, so the signal must be one that ends the child; Stop() is the one that
// falls back to SIGKILL.
ChildEnd ChildProcess::Signal(int signal) {
  if (Running()) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    end_ = EndFromStatus(status);
  }
  return end_.value_or(ChildEnd{false, 0});
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place. On failure path_ stays empty, and the
  // destructor then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  }
}

TemporaryDirectory::~TemporaryDirectory() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

// A failure at any step leaves terminal_ at -1, so Opened() is false, while the destructor still
// closes whatever was opened. The terminal side can be opened only after grantpt and unlockpt, and
// O_NOCTTY keeps it from becoming the test's controlling terminal.
PseudoTerminal::PseudoTerminal(unsigned short columns) {
  controller_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (controller_ < 0 || grantpt(controller_) != 0 || unlockpt(controller_) != 0) {
    return;
  }
  const char* name = ptsname(controller_);
  if (name == nullptr) {
    return;
  }
  const int terminal = open(name, O_RDWR | O_NOCTTY);
  termios settings{};
  if (terminal < 0 || tcgetattr(terminal, &settings) != 0) {
    if (terminal >= 0) {
      close(terminal);
    }
    return;
  }
  cfmakeraw(&settings);
  tcsetattr(terminal, TCSANOW, &settings);
  if (columns > 0) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    ioctl(terminal, TIOCSWINSZ, &size);
  }
  terminal_ = terminal;
  path_ = name;
}

PseudoTerminal::~PseudoTerminal() {
  if (terminal_ >= 0) {
    close(terminal_);
  }
  if (controller_ >= 0) {
    close(controller_);
  }
}

std::string PseudoTerminal::ReadWritten() {
  std::string written;
  pollfd ready{controller_, POLLIN, 0};
  // 200 ms without new bytes counts as the end of what was written.
  while (Opened() && poll(&ready, 1, 200) > 0 && (ready.revents & POLLIN) != 0) {
    char buffer[4096];
    const ssize_t count = read(controller_, buffer, sizeof buffer);
    if (count <= 0) {
      break;
    }
    written.append(buffer, static_cast<size_t>(count));
  }
  return written;
}

std::string PseudoTerminal::ReadUntilEnd(ChildProcess& child) {
  std::string written;
  while (child.Running()) {
    written += ReadWritten();
  }
  // One more read, for what the child wrote between the last read and its end.
  return written + ReadWritten();
}
