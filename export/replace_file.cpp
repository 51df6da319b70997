/*
 * Replaces a file in one step: ReplaceFile turns down a folder as target, has CreateTemporary open
 * a fresh file, passes its descriptor to the caller's filler, then closes and renames. WriteAll is
 * a helper such a filler can use on that descriptor. Problems travel as optional text, and the
 * first one met is returned.
 */
#include "export/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

constexpr int TEMPORARY_NAME_TRIES = 100;

std::string SystemError(int error) {
  return std::string("cannot write: ") + std::strerror(error);
}

// A hidden name in the target's own folder, so the final rename stays on one file system.
std::string TemporaryName(const std::filesystem::path& target, int attempt) {
  // For target "out/a.svg", process 42 and attempt 0 this gives "out/.a.svg.42-0.tmp".
  std::string hidden = ".";
  hidden += target.filename().string();
  // Appended piece by piece: GCC 12 warns falsely about "literal" + std::string here.
  hidden += '.';
  hidden += std::to_string(getpid());
  hidden += '-';
  hidden += std::to_string(attempt);
  hidden += ".tmp";
  std::filesystem::path name = target;
  name.replace_filename(hidden);
  return name.string();
}

struct Temporary {
  std::string path;
  int fd = -1;
};

std::optional<std::string> CreateTemporary(const std::filesystem::path& target, Temporary& out) {
  for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
    out.path = TemporaryName(target, attempt);
    // 0666 less the umask: the same permissions a newly created target would get.
    out.fd = open(out.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out.fd >= 0) {
      return std::nullopt;
    }
    // O_EXCL makes open fail on a name already taken; only that is worth another attempt number.
    if (errno != EEXIST) {
      return SystemError(errno);
    }
  }
  return "cannot write: no free temporary name beside it";
}

}  // namespace

std::optional<std::string> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SystemError(errno);
    }
    // write may take fewer bytes than asked: with 4 of 10 written, the loop goes on with the other
    // 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return std::nullopt;
}

std::optional<std::string> ReplaceFile(const std::string& target, const FileFiller& fill) {
  const std::filesystem::path path(target);
  struct stat info {};
  // A path ending in a slash has no filename to build on. A failing stat is no error here, since
  // the target need not exist yet.
  if (path.filename().empty() || (stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    return SystemError(EISDIR);
  }
  Temporary temporary;
  if (auto problem = CreateTemporary(path, temporary)) {
    return problem;
  }
  std::optional<std::string> problem;
  try {
    problem = fill(temporary.fd);
  } catch (...) {
    close(temporary.fd);
    unlink(temporary.path.c_str());
    throw;
  }
  // close comes first in the condition so that it runs even after a failed fill, whose reason is
  // then kept.
  if (close(temporary.fd) != 0 && !problem) {
    problem = SystemError(errno);
  }
  if (!problem && rename(temporary.path.c_str(), target.c_str()) != 0) {
    problem = SystemError(errno);
  }
  if (problem) {
    unlink(temporary.path.c_str());
  }
  return problem;
}
