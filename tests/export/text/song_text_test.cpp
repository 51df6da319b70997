/*
 * Checks the text made for XML, key names, song positions and durations against exact strings,
 * including negative and in-between inputs.
 */
#include "export/text/song_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

TEST(EscapeXml, EscapesMarkupCharacters) {
  EXPECT_EQ(EscapeXml("Guitar (nylon)"), "Guitar (nylon)");
  EXPECT_EQ(EscapeXml("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
}

TEST(EscapeXmlText, EscapesTheSameButKeepsApostrophes) {
  EXPECT_EQ(EscapeXmlText("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
}

// Key 61 is 5 * 12 + 1, so C# in octave 5 - 1 = 4. Key -1 must round down to octave -2, where
// plain integer division would give -1.
TEST(KeyName, NamesKeysWithSharps) {
  const std::pair<int32_t, const char*> cases[] = {{60, "C4"}, {61, "C#4"}, {71, "B4"}, {40, "E2"},
                                                   {0, "C-1"}, {127, "G9"}, {-1, "B-2"}};
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(KeyName(key), name) << key;
  }
}

// A quarter beat is 142 ms and a bar is 16 of them: 408 quarters are 25 bars and 8 quarters, so
// bar 26, beat 3. Times before zero count as the start.
TEST(BarAndBeat, CountsBarsAndQuarterBeatsFromOne) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "bar 1, beat 1"},
      {142, "bar 1, beat 1\u00BC"},
      {284, "bar 1, beat 1\u00BD"},
      {426, "bar 1, beat 1\u00BE"},
      {568, "bar 1, beat 2"},
      {143, "bar 1, beat 1\u00BC"},  // between ticks: the tick it falls in
      {15 * 142, "bar 1, beat 4\u00BE"},
      {16 * 142, "bar 2, beat 1"},
      {25 * 16 * 142 + 8 * 142, "bar 26, beat 3"},
      {-500, "bar 1, beat 1"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(BarAndBeat(ms), text) << ms;
  }
}

// Rounding comes before the split into minutes, so 59500 ms carries to 1:00.
TEST(MinutesAndSeconds, RoundsToTheSecond) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0:00"},     {499, "0:00"},   {500, "0:01"},      {59072, "0:59"},
      {59500, "1:00"}, {61072, "1:01"}, {3600000, "60:00"}, {-5, "0:00"}};
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(MinutesAndSeconds(ms), text) << ms;
  }
}

}  // namespace
