#include "export/cli/progress_line.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view PREFIX = "velmora-export: rendering ";
constexpr std::string_view ELLIPSIS = "...";

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The last `budget` bytes of `name` or fewer, starting on a whole UTF-8 character.
std::string Tail(const std::string& name, size_t budget) {
  size_t start = name.size() - budget;
  while (start < name.size() && IsContinuationByte(name[start])) {
    ++start;
  }
  return name.substr(start);
}

}  // namespace

std::string ProgressLine(const std::string& name, int percent, int columns) {
  char amount[16];
  std::snprintf(amount, sizeof amount, " %3d%%", percent);
  const std::string suffix = amount;
  // A line as wide as the terminal would wrap the cursor onto the next line on some terminals.
  const size_t room = columns > 0 ? static_cast<size_t>(columns - 1) : SIZE_MAX;
  const size_t fixed = PREFIX.size() + suffix.size();
  if (fixed + name.size() <= room) {
    return std::string(PREFIX) + name + suffix;
  }
  if (fixed + ELLIPSIS.size() < room) {
    return std::string(PREFIX) + std::string(ELLIPSIS) +
           Tail(name, room - fixed - ELLIPSIS.size()) + suffix;
  }
  const std::string bare = std::string(PREFIX.substr(0, PREFIX.size() - 1)) + suffix;
  const std::string percentOnly = suffix.substr(1);
  return bare.size() <= room ? bare : percentOnly.size() <= room ? percentOnly : "";
}
