/*
 * Writes lines of code page 936 text so that they are readable on a terminal and unchanged
 * elsewhere. Each platform has its own WriteConsoleLine, which first finds out whether the stream
 * is a terminal, then converts the text. If either step says no, the original bytes go through
 * WriteBytesLine instead.
 */
#include "playback/console_text.h"

#include <iostream>

#ifdef _WIN32
#include "platform/windows_headers.h"
#else
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#endif

namespace {

std::ostream& StreamOf(ConsoleStream stream) {
  return stream == ConsoleStream::STANDARD_OUTPUT ? std::cout : std::cerr;
}

void WriteBytesLine(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.put('\n');
  out.flush();
}

#ifdef _WIN32

constexpr unsigned int CODE_PAGE_936 = 936;

// True when the text went to a console as wide characters.
bool WriteToConsole(ConsoleStream stream, std::string_view text) {
  const HANDLE handle =
      GetStdHandle(stream == ConsoleStream::STANDARD_OUTPUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file, which is how redirected output is told from a
  // console and left to the byte path.
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
    return false;
  }
  // Converted before anything is written, so a failure here leaves the caller free to write the
  // whole line as bytes.
  std::optional<std::wstring> wide = WideFromCodePage936(text);
  if (!wide) {
    return false;
  }
  *wide += L"\r\n";
  // Whatever the stream holds goes first, so the order on the console stays the order written.
  StreamOf(stream).flush();
  DWORD written = 0;
  return WriteConsoleW(handle, wide->data(), static_cast<DWORD>(wide->size()), &written, nullptr) !=
         0;
}

#endif

}  // namespace

#ifdef _WIN32

std::optional<std::wstring> WideFromCodePage936(std::string_view text) {
  // MultiByteToWideChar rejects a length of zero and returns 0, which would look like invalid text
  // below.
  if (text.empty()) {
    return std::wstring();
  }
  const int size = static_cast<int>(text.size());
  // With no output buffer the call only counts the wide characters needed; the second call fills a
  // string of that size.
  const int length =
      MultiByteToWideChar(CODE_PAGE_936, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) {
    return std::nullopt;
  }
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (MultiByteToWideChar(CODE_PAGE_936, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                          length) != length) {
    return std::nullopt;
  }
  return wide;
}

void WriteConsoleLine(ConsoleStream stream, std::string_view text) {
  if (!WriteToConsole(stream, text)) {
    WriteBytesLine(StreamOf(stream), text);
  }
}

#else

std::optional<std::string> FromCodePage936(std::string_view text, const std::string& charset) {
  const iconv_t converter = iconv_open(charset.c_str(), "GBK");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  // iconv takes a pointer to non-const input, so it works on a copy.
  std::string in(text);
  // Four bytes a byte is more than any character set needs for a GBK text.
  std::string out(4 * in.size() + 16, '\0');
  char* inNext = in.data();
  size_t inLeft = in.size();
  char* outNext = out.data();
  size_t outLeft = out.size();
  // The second call, without input, writes whatever a stateful character set needs to return to
  // its initial shift state.
  const bool converted =
      iconv(converter, &inNext, &inLeft, &outNext, &outLeft) != static_cast<size_t>(-1) &&
      iconv(converter, nullptr, nullptr, &outNext, &outLeft) != static_cast<size_t>(-1);
  iconv_close(converter);
  if (!converted || inLeft != 0) {
    return std::nullopt;
  }
  // Cuts the unused tail: 4 GBK bytes get a buffer of 32, and if they become 6 bytes of UTF-8, 26
  // are left over and 6 are kept.
  out.resize(out.size() - outLeft);
  return out;
}

std::string LocaleCharset() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  // Copied, because the next setlocale call may overwrite the string it points to.
  const std::string previous = current != nullptr ? current : "C";
  if (std::setlocale(LC_CTYPE, "") == nullptr) {
    return {};
  }
  // Also copied before the locale is put back, since that call may change the result of
  // nl_langinfo.
  std::string charset = nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, previous.c_str());
  return charset;
}

void WriteConsoleLine(ConsoleStream stream, std::string_view text) {
  const int descriptor = stream == ConsoleStream::STANDARD_OUTPUT ? STDOUT_FILENO : STDERR_FILENO;
  if (isatty(descriptor)) {
    const std::string charset = LocaleCharset();
    if (!charset.empty()) {
      if (const std::optional<std::string> shown = FromCodePage936(text, charset)) {
        WriteBytesLine(StreamOf(stream), *shown);
        return;
      }
    }
  }
  WriteBytesLine(StreamOf(stream), text);
}

#endif
