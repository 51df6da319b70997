#include "export/files/replace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// How often a temporary name taken by another program between its choice and the link is
// chosen again.
constexpr int LINK_TRIES = 100;
constexpr int MOST_LINKS_FOLLOWED = 40;
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The named temporary file the signal handlers remove, if any. Set and cleared with those
// signals blocked, so a handler sees the name either whole or not at all.
std::atomic<const char*> pendingTemporary{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

void RemoveTemporaryAndRaise(int signal) {
  if (const char* path = pendingTemporary.load()) {
    unlink(path);  // nothing is left to tell of a failure: the program is ending by the signal
  }
  // SA_RESETHAND has restored the default action; it ends the program once the handler returns.
  raise(signal);
}

// Blocks the cleanup signals for its lifetime, so that a temporary's name is recorded and
// forgotten together with the file's creation and rename.
// sigaddset and pthread_sigmask fail only for an unknown signal or `how`, and these are the
// system's own.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : CLEANUP_SIGNALS) {
      sigaddset(&held, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

Failure SystemError(int error) {
  return {std::string("cannot write: ") + std::strerror(error)};
}

// Every temporary name beside a target comes from this pattern, the system choosing the X's:
// short and hidden, so that it fits wherever the target's name fits.
constexpr char TEMPORARY_PATTERN[] = ".velmora-XXXXXX";

// A new empty owner-only file with a free temporary name in `folder`, the name in `name`; -1
// with errno set otherwise (EEXIST when the system found no free name).
int CreateTemporary(const std::filesystem::path& folder, std::string& name) {
  name = (folder / TEMPORARY_PATTERN).string();
  return mkostemp(name.data(), O_CLOEXEC);
}

Failure TemporaryProblem(int error) {
  return error == EEXIST ? Failure{"cannot write: no free temporary name beside it"}
                         : SystemError(error);
}

std::filesystem::path FolderOf(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

struct Temporary {
  int fd = -1;
  std::string name;  // empty while the file has none
};

// An unnamed file in `folder`, or -1 with errno set.
int OpenUnnamed(const std::filesystem::path& folder) {
  return open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

bool NoUnnamedFilesThere(int error) {
  // Kernels without O_TMPFILE take it for O_DIRECTORY and say EISDIR.
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

Result<void> OpenNamed(const std::filesystem::path& folder, Temporary& temporary) {
  const SignalsHeld held;
  // Created owner-only, opened up below once the target's mode is known.
  temporary.fd = CreateTemporary(folder, temporary.name);
  if (temporary.fd < 0) {
    const int error = errno;
    temporary.name.clear();
    return TemporaryProblem(error);
  }
  pendingTemporary.store(temporary.name.c_str());
  return Done();
}

// Throws the temporary file away after a failure. What closing and removing it say cannot
// matter: the call already fails with the first reason, and an unnamed file goes with its
// descriptor whatever close reports.
void Discard(Temporary& temporary) {
  if (temporary.fd >= 0) {
    close(temporary.fd);
    temporary.fd = -1;
  }
  if (!temporary.name.empty()) {
    const SignalsHeld held;
    unlink(temporary.name.c_str());
    pendingTemporary.store(nullptr);
    temporary.name.clear();
  }
}

// The permission bits, owner and group the new file gets: an old target's, or those of a new
// file. Changing the owner is allowed only to some, so its failure is no failure.
Result<void> TakeOverMode(int fd, const struct stat* old, bool unnamed) {
  if (old != nullptr) {
    if (fchown(fd, old->st_uid, old->st_gid) != 0) {
      // Not permitted: the file stays ours, as a newly written one would be.
    }
    if (fchmod(fd, old->st_mode & 07777) != 0) {
      return SystemError(errno);
    }
  } else if (!unnamed && fchmod(fd, NewFileMode()) != 0) {
    return SystemError(errno);
  }
  return Done();
}

// Gives the unnamed file a temporary name in `folder`, with the signals held (so no handler
// needs to know it) until it has been renamed over `target`. A link cannot replace a file, so the
// name the system frees for it is given up just before the link; should another program take it
// in between, the link fails with EEXIST and another name is tried.
Result<void> LinkIntoPlace(int fd, const std::filesystem::path& folder, const std::string& target) {
  const std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < LINK_TRIES; ++attempt) {
    const SignalsHeld held;
    std::string name;
    const int placeholder = CreateTemporary(folder, name);
    if (placeholder < 0) {
      return TemporaryProblem(errno);
    }
    // Only the name was wanted: an empty file's close has nothing to lose, and a name that
    // could not be removed makes the link below fail with EEXIST and try another.
    close(placeholder);
    unlink(name.c_str());
    int linked = linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
    if (linked != 0 && errno != EEXIST) {
      // AT_EMPTY_PATH needs a privilege; the descriptor's entry in /proc does not.
      linked = linkat(AT_FDCWD, viaProc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (linked != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return SystemError(errno);
    }
    if (rename(name.c_str(), target.c_str()) != 0) {
      const int error = errno;
      unlink(name.c_str());  // the rename's reason is the one to give
      return SystemError(error);
    }
    return Done();
  }
  return TemporaryProblem(EEXIST);
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SystemError(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return Done();
}

std::optional<std::string> FollowLinks(const std::string& path) {
  std::filesystem::path current = path;
  for (int followed = 0; followed <= MOST_LINKS_FOLLOWED; ++followed) {
    std::string link(256, '\0');
    ssize_t length = 0;
    while ((length = readlink(current.c_str(), link.data(), link.size())) ==
           static_cast<ssize_t>(link.size())) {
      link.resize(link.size() * 2);
    }
    if (length < 0) {
      // Not a link, or nothing there: this is the file to write.
      return current.string();
    }
    link.resize(static_cast<size_t>(length));
    current = std::filesystem::path(link).is_absolute() ? std::filesystem::path(link)
                                                        : current.parent_path() / link;
  }
  return std::nullopt;
}

Result<void> ReplaceFile(const std::string& target, const FileFiller& fill, TemporaryKind kind) {
  const std::filesystem::path path(target);
  struct stat old {};
  const bool exists = stat(target.c_str(), &old) == 0;
  if (path.filename().empty() || (exists && S_ISDIR(old.st_mode))) {
    return SystemError(EISDIR);
  }
  const std::filesystem::path folder = FolderOf(path);
  Temporary temporary;
  if (kind == TemporaryKind::Unnamed) {
    temporary.fd = OpenUnnamed(folder);
    if (temporary.fd < 0 && !NoUnnamedFilesThere(errno)) {
      return SystemError(errno);
    }
  }
  if (temporary.fd < 0) {
    if (const Result<void> opened = OpenNamed(folder, temporary); !opened.ok()) {
      return opened;
    }
  }
  if (const Result<void> moded =
          TakeOverMode(temporary.fd, exists ? &old : nullptr, temporary.name.empty());
      !moded.ok()) {
    Discard(temporary);
    return moded;
  }

  Result<void> filled = Done();
  try {
    filled = fill(temporary.fd);
  } catch (...) {
    Discard(temporary);
    throw;
  }
  if (!filled.ok()) {
    Discard(temporary);
    return filled;
  }
  if (temporary.name.empty()) {
    const Result<void> linked = LinkIntoPlace(temporary.fd, folder, target);
    if (close(temporary.fd) != 0 && linked.ok()) {
      return SystemError(errno);
    }
    return linked;
  }
  if (close(temporary.fd) != 0) {
    temporary.fd = -1;
    const int error = errno;
    Discard(temporary);
    return SystemError(error);
  }
  temporary.fd = -1;
  const SignalsHeld held;
  Result<void> renamed = Done();
  if (rename(temporary.name.c_str(), target.c_str()) != 0) {
    renamed = SystemError(errno);
    unlink(temporary.name.c_str());  // the rename's reason is the one to give
  }
  pendingTemporary.store(nullptr);
  return renamed;
}

Result<void> WriteTarget(const std::string& target, const FileFiller& fill) {
  if (target == "-") {
    return fill(STDOUT_FILENO);
  }
  // Asked of the path itself, so that the kernel follows every link, /dev/stdout and the other
  // links of /proc among them, to what is written in place.
  struct stat info {};
  if (stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      return SystemError(errno);
    }
    Result<void> filled = Done();
    try {
      filled = fill(fd);
    } catch (...) {
      close(fd);  // the exception is what the caller hears of
      throw;
    }
    if (close(fd) != 0 && filled.ok()) {
      return SystemError(errno);
    }
    return filled;
  }
  const std::optional<std::string> file = FollowLinks(target);
  if (!file) {
    return SystemError(ELOOP);
  }
  return ReplaceFile(*file, fill);
}

void RemoveTemporaryOnSignals() {
  // sigaction fails only for a signal number it does not know, and these are the system's own.
  for (const int signal : CLEANUP_SIGNALS) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndRaise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
}
