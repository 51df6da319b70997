#pragma once

// The program's console texts are code page 936 (GBK) bytes. Written to a pipe or a file they
// stay exactly those bytes; written to a terminal they are shown in the terminal's own character
// set, so that a person can read them on any console.

#include <optional>
#include <string>
#include <string_view>

enum class ConsoleStream { STANDARD_OUTPUT, STANDARD_ERROR };

// Writes `text` (code page 936) and a line end to the stream, then flushes it. On a terminal the
// text is converted: on Windows to wide characters for the console, elsewhere to the character
// set of the user's locale. Where it cannot be converted, the bytes go out as they are.
void WriteConsoleLine(ConsoleStream stream, std::string_view text);

#ifdef _WIN32
// The text as the wide characters of the console, or nothing if it is not valid code page 936.
std::optional<std::wstring> WideFromCodePage936(std::string_view text);
#else
// The text in `charset` (an iconv name such as "UTF-8"), or nothing if there is no such
// converter or the text cannot be expressed in it.
std::optional<std::string> FromCodePage936(std::string_view text, const std::string& charset);

// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), as the C library names it.
// The program's own locale is left as it was.
std::string LocaleCharset();
#endif
