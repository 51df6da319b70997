/*
 * Exercises writing an export to disk so that the target ends up either whole and new or
 * untouched. A FileFiller writes the contents to a descriptor it is handed; ReplaceFile puts the
 * result in place of the target, and WriteTarget adds the handling of links, devices and pipes.
 * Each fixture test works in a fresh folder and lists it afterwards, which is how a leftover
 * temporary would show up. Parameterised tests repeat the key promises for both kinds of
 * temporary. Tests that need a signal, another user or a second end of a pipe fork a child and
 * judge it by its exit status.
 */
#include "export/files/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/error_of.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and deletes it with all its contents afterwards, so files of one
// test cannot be mistaken for leftovers of another.
class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-replace-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the string must be writable, and its new
    // value is the folder's name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Lists one level only, hidden names included. The names are sorted because directory iteration
  // has no fixed order, so callers can compare with a literal list.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// The lambda keeps its own copy of the text, so the filler stays valid after a temporary argument
// is gone.
FileFiller Writes(const std::string& text) {
  return [text](int fd) { return WriteAll(fd, text); };
}

TEST_F(ReplaceFileTest, WritesTheTargetAndNothingElse) {
  const fs::path target = dir_ / "song.mid";
  EXPECT_EQ(ErrorOf(ReplaceFile(target.string(), Writes("new"))), std::nullopt);
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"song.mid"});
}

// The old text is longer than the new, so overwriting without truncation would leave a tail and
// fail.
TEST_F(ReplaceFileTest, ReplacesAnOldFileWhole) {
  const fs::path target = dir_ / "song.mid";
  std::ofstream(target) << "old contents, longer than the new";
  EXPECT_EQ(ErrorOf(ReplaceFile(target.string(), Writes("new"))), std::nullopt);
  EXPECT_EQ(Read(target), "new");
}

// The filler writes part of its data before failing, so there is a half-written temporary to get
// rid of. Its own message must come back unchanged.
TEST_F(ReplaceFileTest, FailedFillLeavesTheOldFileAndNoTemporary) {
  const fs::path target = dir_ / "song.wav";
  std::ofstream(target) << "old";
  const FileFiller failing = [](int fd) -> Result<void> {
    (void)WriteAll(fd, "half");
    return Failure{"disk on fire"};
  };
  EXPECT_EQ(ErrorOf(ReplaceFile(target.string(), failing)), "disk on fire");
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"song.wav"});
}

// No target exists beforehand, so the folder must be empty once the exception has passed through.
TEST_F(ReplaceFileTest, ExceptionFromFillPassesOnWithoutATemporary) {
  const fs::path target = dir_ / "song.svg";
  const FileFiller throwing = [](int) -> Result<void> { throw std::invalid_argument("bad list"); };
  EXPECT_THROW((void)ReplaceFile(target.string(), throwing), std::invalid_argument);
  EXPECT_TRUE(Entries().empty());
}

// The last row ends in a slash, which must give the same reason as the bare folder name. The
// parent folder must exist; it is not created.
TEST_F(ReplaceFileTest, ReportsPathsThatCannotBeWritten) {
  fs::create_directory(dir_ / "folder.mid");
  const struct {
    fs::path target;
    const char* reason;
  } cases[] = {
      {dir_ / "missing" / "song.mid", "cannot write: No such file or directory"},
      {dir_ / "folder.mid", "cannot write: Is a directory"},
      {dir_ / "folder.mid" / "", "cannot write: Is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(ReplaceFile(c.target.string(), Writes("x"))), c.reason) << c.target;
  }
  // Failed attempts may leave nothing beside the folder, nor inside it.
  EXPECT_EQ(Entries(), std::vector<std::string>{"folder.mid"});
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.mid"));
}

// Both kinds of temporary: the unnamed one and the named fallback.
class EitherTemporary : public ReplaceFileTest,
                        public testing::WithParamInterface<TemporaryKind> {};

// Replacing a file puts a new one under its name, so the old mode and owner have to be carried
// over. 0640 differs from the 0644 a usual umask would give, so a forgotten mode shows.
TEST_P(EitherTemporary, KeepsAnOldFilesModeAndOwner) {
  const fs::path target = dir_ / "song.mid";
  std::ofstream(target) << "old";
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // Only root may give a file away; others check the mode alone.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
  }
  EXPECT_EQ(ErrorOf(ReplaceFile(target.string(), Writes("new"), GetParam())), std::nullopt);
  EXPECT_EQ(Read(target), "new");
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits with setuid, setgid
  // and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(info.st_uid, 1234u);
    EXPECT_EQ(info.st_gid, 5678u);
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"song.mid"});
}

// With the name already at 251 + 4 = 255 bytes, a temporary cannot be named by adding to the
// target's name.
TEST_P(EitherTemporary, NewFileGetsTheUsualModeAndANameAsLongAsAllowed) {
  // 255 bytes, the most a name may have on the usual file systems.
  const std::string name = std::string(251, 'n') + ".mid";
  const mode_t mask = umask(027);
  const std::optional<std::string> problem =
      ErrorOf(ReplaceFile((dir_ / name).string(), Writes("new"), GetParam()));
  // The umask belongs to the whole process, so it is put back before any check can end the test
  // early.
  umask(mask);
  EXPECT_EQ(problem, std::nullopt);
  EXPECT_EQ(Entries(), std::vector<std::string>{name});
  struct stat info {};
  ASSERT_EQ(stat((dir_ / name).c_str(), &info), 0);
  // 0666 with the bits of umask 027 taken away is 0640.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// The child must die by the signal itself rather than exit, so that whoever started the program
// sees the true cause. The old file is written anew for each signal.
TEST_P(EitherTemporary, SignalDuringTheFillLeavesNothingAndTheOldFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const fs::path target = dir_ / "song.wav";
    std::ofstream(target) << "old";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Installed in the child alone, so the test process keeps its own handling of these signals.
      RemoveTemporaryOnSignals();
      const FileFiller interrupted = [signal](int fd) -> Result<void> {
        (void)WriteAll(fd, "half of the new file");
        kill(getpid(), signal);
        return Done();
      };
      (void)ReplaceFile(target.string(), interrupted, GetParam());
      _exit(0);  // not reached: the signal ends the child
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Reaching _exit(0) would make WIFSIGNALED false, so a swallowed signal fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << strsignal(signal) << ": status " << status;
    EXPECT_EQ(Entries(), std::vector<std::string>{"song.wav"}) << strsignal(signal);
    EXPECT_EQ(Read(target), "old") << strsignal(signal);
  }
}

// The function names the variants, so reports show Unnamed and Named instead of index numbers.
INSTANTIATE_TEST_SUITE_P(Kinds, EitherTemporary,
                         testing::Values(TemporaryKind::Unnamed, TemporaryKind::Named),
                         [](const testing::TestParamInfo<TemporaryKind>& info) {
                           return info.param == TemporaryKind::Unnamed ? "Unnamed" : "Named";
                         });

// Linking an unnamed file by its descriptor alone takes a privilege on many kernels; without it
// the exporter goes by the descriptor's entry in /proc. Either way an ordinary user's export must
// be linked into place. Run as root, the test tries it as an ordinary user.
TEST_F(ReplaceFileTest, UnnamedFileIsLinkedWithoutPrivileges) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to become an ordinary user";
  }
  constexpr uid_t NOBODY = 65534;
  // mkdtemp makes the folder accessible to its owner only, so it has to be handed over before the
  // child can create files in it.
  ASSERT_EQ(chown(dir_.c_str(), NOBODY, NOBODY), 0);
  const fs::path target = dir_ / "song.mid";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change it. Status
    // 3 tells a failed switch from a failed export, which gives 1.
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
      _exit(3);
    }
    // _exit ends the child here; returning would run TearDown and the remaining tests a second
    // time in it.
    _exit(ReplaceFile(target.string(), Writes("new"), TemporaryKind::Unnamed).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"song.mid"});
}

// second.mid leads to first.mid and that to real/song.mid, which is read against the link's own
// folder. A plain path comes back as it is, even if no such file exists, and a loop gives no file
// at all.
TEST_F(ReplaceFileTest, FollowLinksToTheFileAtTheEndOfTheChain) {
  fs::create_directory(dir_ / "real");
  fs::create_symlink("real/song.mid", dir_ / "first.mid");  // relative to the link's folder
  fs::create_symlink(dir_ / "first.mid", dir_ / "second.mid");
  fs::create_symlink("loop-b", dir_ / "loop-a");
  fs::create_symlink("loop-a", dir_ / "loop-b");
  const struct {
    fs::path path;
    std::optional<std::string> file;
  } cases[] = {
      {dir_ / "second.mid", (dir_ / "real" / "song.mid").string()},  // dangling at the end
      {dir_ / "first.mid", (dir_ / "real" / "song.mid").string()},
      {dir_ / "plain.mid", (dir_ / "plain.mid").string()},
      {dir_ / "loop-a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FollowLinks(c.path.string()), c.file) << c.path;
  }
}

// Renaming a new file onto a link would replace the link, so the write has to go to the file
// behind it. That file's mode of 0600 must survive too.
TEST_F(ReplaceFileTest, WritesThroughALinkWhichStays) {
  fs::create_directory(dir_ / "real");
  std::ofstream(dir_ / "real" / "song.mid") << "old";
  ASSERT_EQ(chmod((dir_ / "real" / "song.mid").c_str(), 0600), 0);
  fs::create_symlink("real/song.mid", dir_ / "link.mid");
  EXPECT_EQ(ErrorOf(WriteTarget((dir_ / "link.mid").string(), Writes("new"))), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.mid"));
  EXPECT_EQ(fs::read_symlink(dir_ / "link.mid"), "real/song.mid");
  EXPECT_EQ(Read(dir_ / "real" / "song.mid"), "new");
  EXPECT_EQ(fs::status(dir_ / "real" / "song.mid").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.mid", "real"}));
  // A link to nothing yet makes the file it names.
  fs::create_symlink("real/new.mid", dir_ / "ahead.mid");
  EXPECT_EQ(ErrorOf(WriteTarget((dir_ / "ahead.mid").string(), Writes("made"))), std::nullopt);
  EXPECT_EQ(Read(dir_ / "real" / "new.mid"), "made");
  EXPECT_TRUE(fs::is_symlink(dir_ / "ahead.mid"));
}

// A device must be opened and written, not replaced, or the system would be left with a plain file
// under its name. /dev/full refuses each write for lack of space, which shows that write errors
// are still reported here.
TEST_F(ReplaceFileTest, WritesADeviceInPlace) {
  // /dev/null takes everything and stays the device it is.
  EXPECT_EQ(ErrorOf(WriteTarget("/dev/null", Writes("anything"))), std::nullopt);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(ErrorOf(WriteTarget("/dev/full", Writes("anything"))),
            "cannot write: No space left on device");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// Opening a pipe for writing waits for a reader, so writer and reader must be separate processes.
TEST_F(ReplaceFileTest, WritesAFifoInPlace) {
  const fs::path fifo = dir_ / "song.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(WriteTarget(fifo.string(), Writes("through the pipe")).ok() ? 0 : 1);
  }
  const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string got;
  char buffer[256];
  // read gives 0 once the writer has closed its end, which finishes the loop. Waiting for the
  // child before opening the pipe would hang, as the child could not get past its own open.
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<size_t>(n));
  }
  close(reader);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(Entries(), std::vector<std::string>{"song.wav"});
}

// /dev/null would accept the data, but the descriptor is open for reading only, so the write
// itself fails.
TEST(WriteAll, ReportsAFailedWrite) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ErrorOf(WriteAll(fd, "x")), "cannot write: Bad file descriptor");
  close(fd);
}

}  // namespace
