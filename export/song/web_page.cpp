#include "export/song/web_page.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>

#include <zlib.h>

#include "export/description/song_description.h"
#include "export/song/instruments.h"
#include "export/song/score_library.h"
#include "export/song/web_page_assets.h"
#include "export/song/web_page_script.h"
#include "export/text/song_text.h"
#include "sequencer/sequencer.h"

namespace {

// The page may run its own script and styles, start its synthesizer's worklet from the data:
// addresses it makes of the modules it carries (a page opened as a file has an opaque origin, to
// which blob: addresses are refused) and compile its WebAssembly; it may fetch nothing, so a page
// that tried would fail where anyone can see it.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'unsafe-inline' data: 'wasm-unsafe-eval'; "
    "style-src 'unsafe-inline'; img-src data:";

// The roll drawn for each range of window widths (the style sheet shows one), each no wider in
// its own units than the narrowest window it is shown in, so that its text is never drawn smaller
// than its size: 11 px and more. The style sheet's media queries and the script's test for a
// phone are made from these widths.
struct PageRoll {
  std::string_view name;
  std::string_view playheadId;
  double width;
  int32_t narrowestWindow;  // px
};
constexpr PageRoll PAGE_ROLLS[] = {
    {"wide", "playhead", WIDE_ROLL_WIDTH, 1620},
    {"large", "playhead-large", 1180.0, 1200},
    {"medium", "playhead-medium", 680.0, 700},
    {"narrow", "playhead-narrow", NARROW_ROLL_WIDTH, 0},  // a phone
};

// The media query of windows narrower than the roll at `index` is shown in.
std::string NarrowerThan(size_t index) {
  return "(max-width: " + std::to_string(PAGE_ROLLS[index].narrowestWindow - 1) + "px)";
}

// The style sheet names its widths by the rolls: (--below-wide), (--below-large) and (--phone).
std::string StyleWithWidths() {
  std::string style(WEB_PAGE_STYLE);
  const std::pair<std::string_view, size_t> names[] = {
      {"(--below-wide)", 0}, {"(--below-large)", 1}, {"(--phone)", 2}};
  for (const auto& [name, index] : names) {
    const std::string query = NarrowerThan(index);
    for (size_t at = style.find(name); at != std::string::npos;
         at = style.find(name, at + query.size())) {
      style.replace(at, name.size(), query);
    }
  }
  return style;
}

std::string DataUri(const std::string& mediaType, const std::string& bytes) {
  return "data:" + EscapeXml(mediaType) + ";base64," + Base64(bytes);
}

// One row: play, where it is, the loop; a second for practice: the tempo, the metronome and the
// count-in, and on a phone the button that shows the mixer folded away under it. The hints sit
// under them, one for keys and one for touch, and the style sheet shows the one that fits the
// screen.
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
         "<div class=\"practice\">\n"
         "<label class=\"tempo\">Tempo <input id=\"tempo\" type=\"range\" min=\"25\" "
         "max=\"150\" step=\"1\" value=\"100\"></label>\n"
         "<output id=\"tempo-shown\" for=\"tempo\"></output>\n"
         "<button id=\"metronome\" type=\"button\" aria-pressed=\"false\" "
         "title=\"A click on every beat\">Metronome</button>\n"
         "<button id=\"count-in\" type=\"button\" aria-pressed=\"false\" "
         "title=\"One bar of clicks before the music starts\">Count-in</button>\n"
         "<button id=\"mixer-switch\" type=\"button\" aria-expanded=\"false\" "
         "aria-controls=\"mixer\">Mixer</button>\n"
         "</div>\n"
         "<p class=\"hint keys\">Click the roll or a note of the score to jump there \xC2\xB7 "
         "drag across the bar numbers, or click a bar number and shift-click another, to loop "
         "those bars<br>"
         "<kbd>Space bar</kbd> play and pause \xC2\xB7 <kbd>\xE2\x86\x90</kbd> "
         "<kbd>\xE2\x86\x92</kbd> a bar back, forward \xC2\xB7 <kbd>Home</kbd> the start "
         "\xC2\xB7 <kbd>[</kbd> <kbd>]</kbd> loop from, to this bar \xC2\xB7 <kbd>Esc</kbd> "
         "drop the loop's bars \xC2\xB7 <kbd>M</kbd> <kbd>S</kbd> mute, solo my part "
         "\xC2\xB7 <kbd>+</kbd> <kbd>\xE2\x88\x92</kbd> tempo</p>\n"
         "<p class=\"hint touch\">Tap the roll or a note of the score to jump there \xC2\xB7 drag "
         "along the bar numbers, or hold one bar number and tap another, to loop those bars</p>\n";
}

// The player's own part, the transposition and the instrument read for; the script fills the
// choices in from the score's parts. Mute and solo of the chosen part are one press each.
std::string PartChoice() {
  return "<div class=\"my-part\">\n"
         "<label>My part <select id=\"part\"><option value=\"\">All parts</option></select>"
         "</label>\n"
         "<button id=\"mute-mine\" type=\"button\" aria-pressed=\"false\" disabled "
         "title=\"Play along: my part silent\">Mute mine</button>\n"
         "<button id=\"solo-mine\" type=\"button\" aria-pressed=\"false\" disabled "
         "title=\"Hear my part alone\">Solo mine</button>\n"
         "<label>Transpose <select id=\"transpose\"></select></label>\n"
         "<label>Written <select id=\"reading\"></select></label>\n"
         "<output id=\"key-shown\" for=\"transpose reading\"></output>\n"
         "</div>\n";
}

// What only a printout shows above the music: the title and the part printed.
std::string PrintHeading(const std::string& title) {
  return "<header class=\"print-heading\"><h1>" + EscapeXml(title) +
         "</h1><p id=\"print-part\">Full score</p></header>\n";
}

std::string Mixer(const Song& song, const PageContent& content) {
  std::string mixer = "<section id=\"mixer\" aria-label=\"Mixer\">\n";
  for (const auto& [channel, instrument] : InstrumentsInScoreOrder(song)) {
    const std::string name = EscapeXml(instrument);
    mixer += "<div class=\"part\" data-channel=\"" + std::to_string(channel) +
             "\" style=\"--colour: " + ChannelColour(channel) +
             "\"><span class=\"swatch\"></span><span class=\"name\">" + name +
             "</span><button class=\"mute\" type=\"button\" aria-pressed=\"false\" title=\"Mute " +
             name + "\">M</button><button class=\"solo\" type=\"button\" aria-pressed=\"false\" " +
             "title=\"Solo " + name + "\">S</button><input class=\"volume\" type=\"range\" " +
             "min=\"0\" max=\"1\" step=\"0.01\" value=\"1\" aria-label=\"" + name +
             " volume\"></div>\n";
  }
  mixer +=
      "<div class=\"clicks\"><span class=\"swatch\"></span><span class=\"clicks-name\">"
      "Metronome</span><input id=\"metronome-volume\" type=\"range\" min=\"0\" "
      "max=\"1\" step=\"0.01\" value=\"1\" aria-label=\"Metronome volume\"></div>\n";
  if (!content.downloads.empty() || !content.scoreMusicXml.empty()) {
    mixer += "<p class=\"downloads\">Take it away:";
    for (const PageDownload& file : content.downloads) {
      mixer += " <a download=\"" + EscapeXml(file.fileName) + "\" href=\"" +
               DataUri(file.mediaType, file.bytes) + "\">" + EscapeXml(file.label) + "</a>";
    }
    // Its data: URI is made by the script from the MusicXML the score view unpacks, so that the
    // page does not carry the score twice.
    if (!content.scoreMusicXml.empty()) {
      mixer += " <a id=\"score-download\" download=\"" + std::string(PAGE_SCORE_FILE_NAME) +
               "\" data-type=\"" + std::string(PAGE_SCORE_MEDIA_TYPE) + "\">MusicXML score</a>";
    }
    mixer += "</p>\n";
  }
  mixer += "</section>\n";
  return mixer;
}

// The switch between the roll and the score, the roll first: it is drawn with the page, while the
// score is drawn by its library in the browser, which takes a moment the first time it is shown.
std::string ViewSwitch() {
  return "<div class=\"views\" role=\"group\" aria-label=\"View\">"
         "<button id=\"show-roll\" type=\"button\" aria-pressed=\"true\">Roll</button>"
         "<button id=\"show-score\" type=\"button\" aria-pressed=\"false\">Score</button>"
         "</div>\n";
}

// The score view and what it is drawn from: the MusicXML, and the library that draws it, each
// compressed and in base64 inside an element the browser does not run; the page's script unpacks
// them with DecompressionStream when the score is first shown.
std::string ScoreView(const std::string& musicXml) {
  std::string view =
      "<section id=\"score\" aria-label=\"Score\" hidden>\n"
      "<p class=\"score-status\">Drawing the score\xE2\x80\xA6</p>\n"
      "<div id=\"score-sheet\"></div>\n<div id=\"score-print\"></div>\n</section>\n";
  view += "<script id=\"score-musicxml\" type=\"application/zlib;base64\" data-bytes=\"" +
          std::to_string(musicXml.size()) + "\">" + Base64(ZlibCompressed(musicXml)) +
          "</script>\n";
  view += "<!-- The score is drawn by " + std::string(SCORE_LIBRARY_NAME) + " " +
          std::string(SCORE_LIBRARY_VERSION) + ", under this licence:\n" +
          std::string(SCORE_LIBRARY_LICENCE) + "-->\n";
  view += "<script id=\"score-library\" type=\"application/gzip;base64\" data-name=\"" +
          std::string(SCORE_LIBRARY_NAME) + "\" data-version=\"" +
          std::string(SCORE_LIBRARY_VERSION) + "\" data-bytes=\"" +
          std::to_string(SCORE_LIBRARY_SCRIPT_BYTES) + "\">" +
          std::string(SCORE_LIBRARY_GZIP_BASE64) + "</script>\n";
  return view;
}

// Bytes carried compressed and in base64 inside an element the browser does not run.
std::string Carried(std::string_view id, std::string_view type, std::string_view base64,
                    const std::string& attributes = "") {
  return "<script id=\"" + std::string(id) + "\" type=\"" + std::string(type) + "\"" + attributes +
         ">" + std::string(base64) + "</script>\n";
}

// The song's own messages, as the player sends them: [ms, status, data1, data2, channel] each.
std::string EventsJson(const std::vector<MidiEvent>& events) {
  std::string json = "[";
  for (const MidiEvent& event : events) {
    json += (json.size() > 1 ? ",[" : "[") + std::to_string(event.time) + "," +
            std::to_string(event.status) + "," + std::to_string(event.data1) + "," +
            std::to_string(event.data2) + "," + std::to_string(event.channel) + "]";
  }
  return json + "]";
}

// What the page's synthesizer plays: the song's events with the gain that masters them, the
// SoundFont, and the worklet's three modules, with the libraries' licences.
std::string Synthesizer(const Song& song, const PageContent& content) {
  char gain[32];
  std::snprintf(gain, sizeof gain, "%.4f", content.gainDb);
  std::string synth = Carried("song-events", "application/zlib;base64",
                              Base64(ZlibCompressed(EventsJson(BuildEvents(song)))),
                              " data-gain-db=\"" + std::string(gain) + "\"");
  synth +=
      Carried("soundfont", "application/zlib;base64", Base64(ZlibCompressed(content.soundFont)),
              " data-bytes=\"" + std::to_string(content.soundFont.size()) + "\"");
  synth += Carried("engine-fluidsynth", "application/gzip;base64", ENGINE_FLUIDSYNTH_GZIP_BASE64);
  synth += Carried("engine-worklet", "application/gzip;base64", ENGINE_WORKLET_GZIP_BASE64,
                   " data-name=\"" + std::string(SYNTHESIZER_NAME) + "\" data-version=\"" +
                       std::string(SYNTHESIZER_VERSION) + "\"");
  synth += Carried("engine-player", "application/gzip;base64", ENGINE_PLAYER_GZIP_BASE64);
  synth += "<script type=\"text/plain\" class=\"licence\" data-for=\"" +
           std::string(SYNTHESIZER_NAME) + " " + std::string(SYNTHESIZER_VERSION) + "\">" +
           std::string(SYNTHESIZER_LICENCE) + "</script>\n";
  synth += "<script type=\"text/plain\" class=\"licence\" data-for=\"FluidSynth\">" +
           std::string(FLUIDSYNTH_LICENCE) + "</script>\n";
  return synth;
}

}  // namespace

std::string ZlibCompressed(std::string_view bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    // Only a lack of memory makes it fail, with a buffer of compressBound's size.
    throw std::bad_alloc();
  }
  packed.resize(size);
  return packed;
}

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

std::string BuildWebPage(const Song& song, const RollHeading& heading, const PageContent& content) {
  const std::string title = heading.title.empty() ? "Piano roll" : heading.title;
  std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
          std::string(CONTENT_SECURITY_POLICY) + "\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + EscapeXml(title) + "</title>\n";
  // Without an icon of its own a browser would ask the server for one.
  page += "<link rel=\"icon\" href=\"data:,\">\n";
  page += "<style>\n" + StyleWithWidths() + "</style>\n</head>\n";
  page += "<body data-phone-query=\"" + NarrowerThan(2) + "\">\n";
  page += PrintHeading(title);
  page += Controls();
  page += PartChoice();
  page += Mixer(song, content);
  const bool withScore = !content.scoreMusicXml.empty();
  if (withScore) {
    page += ViewSwitch();
  }
  page += "<main id=\"roll\">\n";
  for (const PageRoll& roll : PAGE_ROLLS) {
    page += "<div class=\"roll-" + std::string(roll.name) + "\">\n" +
            BuildPianoRollElement(
                song, {heading, true, std::string(roll.playheadId), roll.width, false, true}) +
            "</div>\n";
  }
  page += "</main>\n";
  if (withScore) {
    page += ScoreView(content.scoreMusicXml);
  }
  page += Synthesizer(song, content);
  page += "<script>\n" + std::string(WEB_PAGE_SCRIPT) + "</script>\n</body>\n</html>\n";
  return page;
}
