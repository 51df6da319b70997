// The console texts converted for a terminal: from code page 936 to the locale's character set,
// or, on Windows, to the console's wide characters.

#include "playback/console_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/console_texts.h"

#ifndef _WIN32
#include <clocale>
#endif

namespace {

#ifdef _WIN32

TEST(ConsoleText, ConvertsFromCodePage936ToWideCharacters) {
  EXPECT_EQ(WideFromCodePage936(CANNOT_OPEN_BYTES),
            std::wstring(L"\u65E0\u6CD5\u6253\u5F00 MIDI \u8BBE\u5907"));
  EXPECT_EQ(WideFromCodePage936(BANNER_BYTES),
            std::wstring(L"\u5168\u4E50\u5668\u4EA4\u54CD\u4E50\u7248\u300AVelmora\u300B"
                         L"\u64AD\u653E\u4E2D..."));
  EXPECT_EQ(WideFromCodePage936(""), std::wstring());
}

TEST(ConsoleText, RefusesBytesThatAreNotCodePage936) {
  // A lead byte with nothing after it.
  EXPECT_EQ(WideFromCodePage936("MIDI \xCE"), std::nullopt);
}

#else

TEST(ConsoleText, ConvertsFromCodePage936ToTheCharacterSetAsked) {
  const struct {
    std::string charset;
    std::string_view text;
    std::optional<std::string> converted;
  } cases[] = {
      {"UTF-8", CANNOT_OPEN_BYTES, "无法打开 MIDI 设备"},
      {"UTF-8", BANNER_BYTES, "全乐器交响乐版《Velmora》播放中..."},
      {"GB18030", BANNER_BYTES, std::string(BANNER_BYTES)},
      {"UTF-8", "", ""},
      // Chinese has no place in these: the caller keeps the bytes.
      {"ANSI_X3.4-1968", CANNOT_OPEN_BYTES, std::nullopt},
      {"ISO-8859-1", BANNER_BYTES, std::nullopt},
      {"no-such-charset", CANNOT_OPEN_BYTES, std::nullopt},
      // A lead byte with nothing after it is not a whole text.
      {"UTF-8", "MIDI \xCE", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromCodePage936(c.text, c.charset), c.converted) << c.charset;
  }
}

TEST(ConsoleText, ReadsTheLocalesCharacterSetAndLeavesTheProgramsLocale) {
  const struct {
    const char* locale;
    const char* charset;
  } cases[] = {{"C.UTF-8", "UTF-8"}, {"C", "ANSI_X3.4-1968"}};
  for (const auto& c : cases) {
    ASSERT_EQ(setenv("LC_ALL", c.locale, 1), 0);
    EXPECT_EQ(LocaleCharset(), c.charset) << c.locale;
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  }
  unsetenv("LC_ALL");
}

#endif

}  // namespace
