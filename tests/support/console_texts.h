#pragma once

// The program's two console texts, as the code page 936 bytes it must write.

#include <string_view>

// "无法打开 MIDI 设备"
inline constexpr std::string_view CANNOT_OPEN_BYTES =
    "\xCE\xDE\xB7\xA8\xB4\xF2\xBF\xAA"
    "\x20\x4D\x49\x44\x49\x20"
    "\xC9\xE8\xB1\xB8";

// "全乐器交响乐版《Velmora》播放中..."
inline constexpr std::string_view BANNER_BYTES =
    "\xC8\xAB\xC0\xD6\xC6\xF7\xBD\xBB\xCF\xEC\xC0\xD6\xB0\xE6\xA1\xB6"
    "\x56\x65\x6C\x6D\x6F\x72\x61"
    "\xA1\xB7\xB2\xA5\xB7\xC5\xD6\xD0"
    "\x2E\x2E\x2E";
