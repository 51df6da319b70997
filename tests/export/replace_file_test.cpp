/*
 * Tests replacing a file as a whole: a filler writes the new contents to a descriptor, and
 * ReplaceFile moves them to the target only if that worked. Success is an empty optional, and
 * failure is a message that tests compare word for word. Each fixture test has a folder of its
 * own, whose listing afterwards reveals anything left behind.
 */
#include "export/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Creates the folder before each test and removes it with its contents afterwards, also when a
// check has failed.
class ReplaceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The trailing X's are required by mkdtemp, which fills them in to make a name not yet in use.
    std::string pattern = (fs::temp_directory_path() / "velmora-replace-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sorting gives a fixed order to compare with, and a stray temporary would appear as an extra
  // name.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// Captures the text by value, since the filler runs later than this call.
FileFiller Writes(const std::string& text) {
  return [text](int fd) { return WriteAll(fd, text); };
}

TEST_F(ReplaceFileTest, WritesTheTargetAndNothingElse) {
  const fs::path target = dir_ / "song.mid";
  EXPECT_EQ(ReplaceFile(target.string(), Writes("new")), std::nullopt);
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Entries(), std::vector<std::string>{"song.mid"});
}

TEST_F(ReplaceFileTest, ReplacesAnOldFileWhole) {
  const fs::path target = dir_ / "song.mid";
  std::ofstream(target) << "old contents, longer than the new";
  EXPECT_EQ(ReplaceFile(target.string(), Writes("new")), std::nullopt);
  EXPECT_EQ(Read(target), "new");
}

// Half the data is written before the error, so both the old contents and the clean-up are put to
// the test.
TEST_F(ReplaceFileTest, FailedFillLeavesTheOldFileAndNoTemporary) {
  const fs::path target = dir_ / "song.wav";
  std::ofstream(target) << "old";
  const FileFiller failing = [](int fd) -> std::optional<std::string> {
    (void)WriteAll(fd, "half");
    return "disk on fire";
  };
  EXPECT_EQ(ReplaceFile(target.string(), failing), "disk on fire");
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"song.wav"});
}

// An exception must reach the caller instead of becoming a message, and it may not skip the
// removal of the temporary.
TEST_F(ReplaceFileTest, ExceptionFromFillPassesOnWithoutATemporary) {
  const fs::path target = dir_ / "song.svg";
  const FileFiller throwing = [](int) -> std::optional<std::string> {
    throw std::invalid_argument("bad list");
  };
  EXPECT_THROW(ReplaceFile(target.string(), throwing), std::invalid_argument);
  EXPECT_TRUE(Entries().empty());
}

// A missing parent folder is an error rather than something to create, and a folder is refused as
// a target with or without a trailing slash.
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
    EXPECT_EQ(ReplaceFile(c.target.string(), Writes("x")), c.reason) << c.target;
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"folder.mid"});
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.mid"));
}

// A read-only descriptor makes the write fail at once, without needing a full disk.
TEST(WriteAll, ReportsAFailedWrite) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteAll(fd, "x"), "cannot write: Bad file descriptor");
  close(fd);
}

}  // namespace
