/*
 * Runs a table of names, percentages and terminal widths through ProgressLine and compares whole
 * lines. As the width shrinks, the name first loses its start to three dots, then goes entirely,
 * then the percentage stands alone, and at last nothing is left.
 */
#include "export/cli/progress_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProgressLine, FitsTheTerminalByShorteningTheNameFromItsStart) {
  const std::string name = "out/a-rather-long-name/song.flac";
  const struct {
    std::string name;
    int percent;
    int columns;
    std::string line;
  } cases[] = {
      {name, 7, 0, "velmora-export: rendering out/a-rather-long-name/song.flac   7%"},
      {name, 100, 80, "velmora-export: rendering out/a-rather-long-name/song.flac 100%"},
      // 63 characters wide: one column is left free.
      {name, 42, 64, "velmora-export: rendering out/a-rather-long-name/song.flac  42%"},
      {name, 42, 63, "velmora-export: rendering ...a-rather-long-name/song.flac  42%"},
      {name, 42, 40, "velmora-export: rendering ....flac  42%"},
      {name, 42, 36, "velmora-export: rendering ...c  42%"},
      {name, 42, 34, "velmora-export: rendering  42%"},
      {name, 42, 6, " 42%"},
      {name, 42, 4, ""},
      // A cut never splits a character of a UTF-8 name.
      {"wxyz\xC3\xA9.wav", 5, 41, "velmora-export: rendering ...\xC3\xA9.wav   5%"},
      {"wxyz\xC3\xA9.wav", 5, 40, "velmora-export: rendering ....wav   5%"},
  };
  for (const auto& c : cases) {
    const std::string line = ProgressLine(c.name, c.percent, c.columns);
    EXPECT_EQ(line, c.line) << c.columns << " columns";
    // Zero columns sets no limit, so the check is left out for it. The size is in bytes: the
    // two-byte character needs 41 columns for its 40-byte line.
    if (c.columns > 0) {
      EXPECT_LT(line.size(), static_cast<size_t>(c.columns)) << c.columns << " columns";
    }
  }
}

}  // namespace
