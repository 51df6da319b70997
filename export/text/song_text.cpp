/*
 * Pure helpers that turn text, key numbers and millisecond times into strings; the two time
 * functions count negative times as 0.
 */
#include "export/text/song_text.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "arranger/song.h"

namespace {

constexpr int32_t KEYS_PER_OCTAVE = 12;

// Builds the result in one pass, so the ampersands it writes are not escaped again, but text
// already escaped is escaped twice. Other bytes, UTF-8 included, pass through unchanged.
std::string Escaped(const std::string& text, bool apostrophes) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += apostrophes ? "&apos;" : "'";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string EscapeXml(const std::string& text) {
  return Escaped(text, true);
}

std::string EscapeXmlText(const std::string& text) {
  return Escaped(text, false);
}

std::string KeyName(int32_t key) {
  static constexpr std::array<const char*, KEYS_PER_OCTAVE> names = {
      "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // Floor division, so that keys below 0 name the octaves below C-1 too.
  const int64_t octave = (int64_t{key} - (key < 0 ? KEYS_PER_OCTAVE - 1 : 0)) / KEYS_PER_OCTAVE;
  // Floor division keeps this in 0 to 11, a valid index: key -1 gives octave -1 and step 11, so
  // "B-2".
  const int64_t step = int64_t{key} - octave * KEYS_PER_OCTAVE;
  return std::string(names[static_cast<size_t>(step)]) + std::to_string(octave - 1);
}

std::string BarAndBeat(int64_t ms) {
  const int64_t tick = std::max<int64_t>(0, ms) / MS_PER_TICK;
  // Indexed by the ticks past the beat, so a tick must stay a sixteenth; more ticks per beat would
  // leave null entries.
  static constexpr std::array<const char*, TICKS_PER_BEAT> sixteenths = {"", "\xC2\xBC", "\xC2\xBD",
                                                                         "\xC2\xBE"};  // ¼ ½ ¾
  return "bar " + std::to_string(tick / TICKS_PER_BAR + 1) + ", beat " +
         std::to_string(tick % TICKS_PER_BAR / TICKS_PER_BEAT + 1) +
         sixteenths[static_cast<size_t>(tick % TICKS_PER_BEAT)];
}

std::string MinutesAndSeconds(int64_t ms) {
  // Rounding comes before the split, so 59500 ms gives 60 seconds and "1:00", never "0:60".
  const int64_t seconds = (std::max<int64_t>(0, ms) + 500) / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}
