#include "export/score/engrave.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last lines of the engraver's report, where it says what went wrong.
std::string Tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  while (lines > 0 && at > 0) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) {
      return text;
    }
    --lines;
  }
  return text.substr(at == 0 ? 0 : at + 1);
}

// A folder of our own, removed when this goes out of scope.
struct TemporaryFolder {
  fs::path path;
  TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-score-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) {
      path = name.data();
    }
  }
  // A folder that cannot be removed stays behind in TMPDIR: untidy, but the call's files are
  // whole, so it fails nothing.
  ~TemporaryFolder() {
    if (!path.empty()) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

}  // namespace

// The file actions of both functions below can fail only for want of memory, and then the child
// starts with this program's own standard streams: noisier, never wrong. waitpid can fail only by a
// signal (tried again) or for a child that is not ours, which these are.
bool EngraverInstalled() {
  // The system's own search of PATH: a program that cannot be started there is not installed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string program = ENGRAVER_PROGRAM;
  std::string version = "--version";
  char* argv[] = {program.data(), version.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, ENGRAVER_PROGRAM, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<std::string> EngravePdf(const std::string& lilypond) {
  TemporaryFolder folder;
  if (folder.path.empty()) {
    return Failure{std::string("cannot make a temporary folder: ") + std::strerror(errno)};
  }
  const fs::path input = folder.path / "score.ly";
  const fs::path log = folder.path / "engraver.log";
  {
    std::ofstream out(input, std::ios::binary);
    out << lilypond;
    if (!out.flush()) {
      return Failure{"cannot write the engraver's input in " + folder.path.string()};
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const std::string output = (folder.path / "score").string();
  const std::string engraver = ENGRAVER_PROGRAM;
  std::vector<std::string> args{engraver, "--pdf", "-dno-point-and-click",
                                "-o",     output,  input.string()};
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned =
      posix_spawnp(&child, ENGRAVER_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return Failure{"cannot run " + engraver + ": " + std::strerror(spawned)};
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const fs::path result = folder.path / "score.pdf";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(result)) {
    return Failure{"the engraver failed:\n" + Tail(ReadWhole(log), 8)};
  }
  std::ifstream in(result, std::ios::binary);
  std::string pdf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) {
    return Failure{"cannot read the engraved score in " + folder.path.string()};
  }
  return pdf;
}
