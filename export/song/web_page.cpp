#include "export/song/web_page.h"

#include <array>
#include <cstdint>

#include "export/song/web_page_assets.h"

namespace {

// The page may run its own script and styles and play the recording it carries; it may fetch
// nothing, so a page that tried would fail where anyone can see it.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "media-src data:; img-src data:";

std::string Controls() {
  return "<div class=\"controls\">\n"
         "<button id=\"play\" type=\"button\">Play</button>\n"
         "<span id=\"clock\">0:00.0</span>\n"
         "<span id=\"where\">bar 1, beat 1</span>\n"
         "<span class=\"hint\">Space bar: play and pause \xC2\xB7 click the roll to jump "
         "there</span>\n"
         "</div>\n";
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                           static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    text += alphabet[group >> 18 & 63];
    text += alphabet[group >> 12 & 63];
    text += alphabet[group >> 6 & 63];
    text += alphabet[group & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    text += alphabet[group >> 18 & 63];
    text += alphabet[group >> 12 & 63];
    text += rest == 2 ? alphabet[group >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

std::string BuildWebPage(const Song& song, const RollHeading& heading, const PageAudio& audio) {
  const std::string title = heading.title.empty() ? "Piano roll" : heading.title;
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
          std::string(CONTENT_SECURITY_POLICY) + "\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + EscapeXml(title) + "</title>\n";
  // Without an icon of its own a browser would ask the server for one.
  page += "<link rel=\"icon\" href=\"data:,\">\n";
  page += "<style>\n" + std::string(WEB_PAGE_STYLE) + "</style>\n</head>\n<body>\n";
  page += Controls();
  page += "<main id=\"roll\">\n" + BuildPianoRollElement(song, {heading, true}) + "</main>\n";
  page += "<audio id=\"recording\" preload=\"auto\" src=\"data:" + EscapeXml(audio.mediaType) +
          ";base64," + Base64(audio.bytes) + "\"></audio>\n";
  page += "<script>\n" + std::string(WEB_PAGE_SCRIPT) + "</script>\n</body>\n</html>\n";
  return page;
}
