#include "export/song/web_page.h"

#include <array>
#include <cstdint>
#include <map>

#include "export/song/instruments.h"
#include "export/song/web_page_assets.h"

namespace {

// The page may run its own script and styles and decode the recordings it carries; it may fetch
// nothing, so a page that tried would fail where anyone can see it.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "media-src data:; img-src data:";

// The roll drawn for each range of window widths (the style sheet shows one), each no wider in
// its own units than the narrowest window it is shown in, so that its text is never drawn smaller
// than its size: 11 px and more.
struct PageRoll {
  std::string_view name;
  std::string_view playheadId;
  double width;
};
constexpr PageRoll PAGE_ROLLS[] = {
    {"wide", "playhead", WIDE_ROLL_WIDTH},           // 1620 px and wider
    {"large", "playhead-large", 1180.0},             // 1200 to 1619 px
    {"medium", "playhead-medium", 680.0},            // 700 to 1199 px
    {"narrow", "playhead-narrow", NARROW_ROLL_WIDTH},  // a phone, below 700 px
};

std::string DataUri(const std::string& mediaType, const std::string& bytes) {
  return "data:" + EscapeXml(mediaType) + ";base64," + Base64(bytes);
}

// One row: play, where it is, the loop. The hints sit under it, one for keys and one for touch,
// and the style sheet shows the one that fits the screen.
std::string Controls() {
  return "<div class=\"controls\">\n"
         "<button id=\"play\" type=\"button\">\xE2\x96\xB6 Play</button>\n"
         "<span id=\"clock\">0:00.0</span>\n"
         "<span id=\"where\">bar 1, beat 1</span>\n"
         "<button id=\"loop\" type=\"button\" aria-pressed=\"true\" "
         "title=\"Loop the whole song\">\xE2\x9F\xB2 Song</button>\n"
         "<button id=\"unloop\" type=\"button\" hidden title=\"Drop the loop of bars\">"
         "\xE2\x9C\x95</button>\n"
         "</div>\n"
         "<p class=\"hint keys\">Space bar: play and pause \xC2\xB7 click the roll to jump there "
         "\xC2\xB7 drag across the bar numbers, or click a bar number and shift-click another, "
         "to loop those bars \xC2\xB7 Esc drops the loop</p>\n"
         "<p class=\"hint touch\">Tap the roll to jump there \xC2\xB7 drag along the bar numbers "
         "to loop those bars</p>\n";
}

std::string Mixer(const Song& song, const PageContent& content) {
  const std::map<int32_t, std::string> names = ChannelInstrumentNames(song);
  std::string mixer = "<section id=\"mixer\" aria-label=\"Mixer\">\n";
  for (const PagePart& part : content.parts) {
    const auto named = names.find(part.channel);
    const std::string name = EscapeXml(
        named == names.end() ? "Channel " + std::to_string(part.channel + 1) : named->second);
    mixer += "<div class=\"part\" data-channel=\"" + std::to_string(part.channel) +
             "\" style=\"--colour: " + ChannelColour(part.channel) + "\" data-recording=\"" +
             DataUri(part.mediaType, part.bytes) + "\"><span class=\"swatch\"></span><span class=\"name\">" + name +
             "</span><button class=\"mute\" type=\"button\" aria-pressed=\"false\" title=\"Mute " +
             name + "\">M</button><button class=\"solo\" type=\"button\" aria-pressed=\"false\" " +
             "title=\"Solo " + name + "\">S</button><input class=\"volume\" type=\"range\" " +
             "min=\"0\" max=\"1\" step=\"0.01\" value=\"1\" aria-label=\"" + name +
             " volume\"></div>\n";
  }
  if (!content.downloads.empty()) {
    mixer += "<p class=\"downloads\">Take it away:";
    for (const PageDownload& file : content.downloads) {
      mixer += " <a download=\"" + EscapeXml(file.fileName) + "\" href=\"" +
               DataUri(file.mediaType, file.bytes) + "\">" + EscapeXml(file.label) + "</a>";
    }
    mixer += "</p>\n";
  }
  mixer += "</section>\n";
  return mixer;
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

std::string BuildWebPage(const Song& song, const RollHeading& heading,
                         const PageContent& content) {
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
  page += Mixer(song, content);
  page += "<main id=\"roll\">\n";
  for (const PageRoll& roll : PAGE_ROLLS) {
    page += "<div class=\"roll-" + std::string(roll.name) + "\">\n" +
            BuildPianoRollElement(song, {heading, true, std::string(roll.playheadId), roll.width}) +
            "</div>\n";
  }
  page += "</main>\n";
  page += "<script>\n" + std::string(WEB_PAGE_SCRIPT) + "</script>\n</body>\n</html>\n";
  return page;
}
