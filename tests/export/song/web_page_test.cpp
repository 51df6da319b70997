/*
 * Checks the single HTML page that holds the song, its piano rolls, mixer, downloads and
 * synthesizer, and the score when there is one. The fixtures build a page from a tiny song, and
 * the tests search its text for controls, attributes and policy. Large contents are followed back
 * to their bytes: ElementText takes the text of an element, FromBase64 decodes it, and Inflated
 * unpacks it with zlib itself. Base64 and ZlibCompressed are also tested alone.
 */
#include "export/song/web_page.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "export/song/score_library.h"
#include "sequencer/sequencer.h"

namespace {

// Three bytes become four characters, and a shorter last group is padded with one or two equals
// signs. The last two cases reach the characters beyond letters and digits: FB EF BE splits into
// four groups of 62, each written as a plus. The zero byte in the case before needs the explicit
// length, or the string would end there.
TEST(Base64, EncodesTheStandardExamples) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\x00\xFE\x3F", 4), "/wD+Pw=="},
      {std::string("\xFB\xEF\xBE", 3), "++++"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64(bytes), text) << bytes.size() << " bytes";
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Members are initialised in the order they are declared, so song_ and content_ must stay above
// page_, which is built from both. GoogleTest creates a new fixture for every test, so the page is
// built afresh each time. The title has angle brackets and an ampersand so that escaping can be
// checked.
class WebPage : public ::testing::Test {
 protected:
  const Song song_ = {{{4, 73}}, {{4, 72, 100, 0, 4}, {9, 36, 90, 0, 2}}};
  const PageContent content_{
      {{"tune.mid", "MIDI file", "audio/midi", std::string("MThd\0\0\0\x06", 8)}},
      {},
      std::string("sfbk\0\x01\x02RIFF", 11),
      -3.25};
  const std::string page_ = BuildWebPage(song_, {"Tune <one> & two", "B major"}, content_);
};

TEST_F(WebPage, HasAMixerRowForEachInstrumentAndOneForTheMetronome) {
  EXPECT_EQ(Count(page_, "<audio"), 0u);
  EXPECT_EQ(Count(page_, "data-recording"), 0u);
  EXPECT_EQ(Count(page_, "class=\"part\""), 2u);
  const std::pair<int, std::string> rows[] = {{4, "Flute"}, {9, "Drums"}};
  for (const auto& [channel, name] : rows) {
    const size_t row = page_.find("<div class=\"part\" data-channel=\"" + std::to_string(channel));
    ASSERT_NE(row, std::string::npos) << channel;
    // The row is cut at the first closing div, so the checks below hold as long as a row has no
    // div nested in it.
    const size_t end = page_.find("</div>", row);
    const std::string text = page_.substr(row, end - row);
    EXPECT_NE(text.find(">" + name + "</span>"), std::string::npos) << text.substr(0, 200);
    EXPECT_EQ(Count(text, "class=\"mute\""), 1u);
    EXPECT_EQ(Count(text, "class=\"solo\""), 1u);
    EXPECT_EQ(Count(text, "class=\"volume\" type=\"range\""), 1u);
  }
  EXPECT_EQ(Count(page_, "<input id=\"metronome-volume\" type=\"range\""), 1u);
  for (const char* control :
       {"<input id=\"tempo\" type=\"range\" min=\"25\" max=\"150\"", "<button id=\"metronome\"",
        "<button id=\"count-in\"", "<select id=\"part\">", "<button id=\"mute-mine\"",
        "<button id=\"solo-mine\"", "<select id=\"transpose\">", "<select id=\"reading\">",
        "<header class=\"print-heading\"><h1>", "<p id=\"print-part\">"}) {
    EXPECT_EQ(Count(page_, control), 1u) << control;
  }
}

// The rolls are drawn without their own legend, because the mixer rows already name the
// instruments. The button starts with aria-expanded false, so the mixer is folded away when the
// page opens.
TEST_F(WebPage, TheMixerIsTheRollsLegendAndFoldsBehindAButton) {
  EXPECT_EQ(Count(page_, "class=\"piano-roll\""), 4u);
  EXPECT_EQ(Count(page_, "legend-entry"), 0u);
  EXPECT_EQ(Count(page_,
                  "<button id=\"mixer-switch\" type=\"button\" aria-expanded=\"false\" "
                  "aria-controls=\"mixer\">"),
            1u);
}

TEST_F(WebPage, OffersTheFilesAsDownloadsInsideIt) {
  EXPECT_NE(page_.find("<a download=\"tune.mid\" href=\"data:audio/midi;base64," +
                       Base64(content_.downloads[0].bytes) + "\">MIDI file</a>"),
            std::string::npos);
}

// The same song is drawn four times, once for each range of widths, which is why one flute note
// counts as 4. The playheads need ids of their own, since an id may occur once in a document.
TEST_F(WebPage, HoldsARollForEachRangeOfWidthsEachWithAPlayheadAndTheControls) {
  EXPECT_EQ(page_.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_EQ(Count(page_, "<svg "), 4u);
  EXPECT_NE(page_.find("<div class=\"roll-wide\">\n<svg "), std::string::npos);
  EXPECT_NE(page_.find("<div class=\"roll-narrow\">\n<svg "), std::string::npos);
  EXPECT_NE(page_.find("viewBox=\"0 0 1600.00 "), std::string::npos);
  EXPECT_NE(page_.find("viewBox=\"0 0 380.00 "), std::string::npos);
  EXPECT_NE(page_.find("<div class=\"roll-large\">\n<svg "), std::string::npos);
  EXPECT_NE(page_.find("<div class=\"roll-medium\">\n<svg "), std::string::npos);
  EXPECT_EQ(page_.find("<?xml"), std::string::npos) << "the roll is inline, not a document";
  EXPECT_EQ(Count(page_, "id=\"playhead\""), 1u);
  EXPECT_EQ(Count(page_, "id=\"playhead-narrow\""), 1u);
  EXPECT_EQ(Count(page_, "class=\"note ch4\""), 4u);
  EXPECT_EQ(Count(page_, "<button id=\"play\""), 1u);
  EXPECT_EQ(Count(page_, "<button id=\"loop\""), 1u);
  EXPECT_EQ(Count(page_, "<script>"), 1u);
  EXPECT_NE(page_.find("requestAnimationFrame"), std::string::npos);
  EXPECT_NE(page_.find("<title>Tune &lt;one&gt; &amp; two</title>"), std::string::npos);
}

void ExpectItForbidsFetchingAndNamesNothingOutside(const std::string& page) {
  EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                      "'none';"),
            std::string::npos);
  // Only the SVG namespace, which is a name, not a place anything is fetched from.
  std::string rest = page;
  const std::string svgNamespace = "http://www.w3.org/2000/svg";
  for (size_t at = rest.find(svgNamespace); at != std::string::npos; at = rest.find(svgNamespace)) {
    rest.erase(at, svgNamespace.size());
  }
  EXPECT_EQ(rest.find("http:"), std::string::npos);
  EXPECT_EQ(rest.find("https:"), std::string::npos);
  EXPECT_EQ(rest.find("url("), std::string::npos) << "a style sheet fetching something";
  EXPECT_EQ(rest.find("@import"), std::string::npos);
  // An address in src or href must begin with "data:", meaning its content is already in the page.
  // Compressed contents cannot trip the searches above, as Base64 text has no colon, bracket or at
  // sign.
  const std::regex reference(R"re((src|href)="([^"]*)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2].str().rfind("data:", 0), 0u) << (*it)[0].str().substr(0, 60);
  }
}

TEST_F(WebPage, ForbidsFetchingAndNamesNothingOutside) {
  ExpectItForbidsFetchingAndNamesNothingOutside(page_);
}

// Base64 back to bytes, strictly: nullopt for anything but the padded standard alphabet.
std::optional<std::string> FromBase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Padded Base64 comes in groups of four characters. Empty text passes this check and decodes to
  // no bytes, not to nullopt.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      const size_t value = alphabet.find(c);
      // Padding is accepted in the last two places of the final group and nowhere else. Once it
      // has begun, a further letter is refused, so "Zg=A" gives nullopt.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else if (value == std::string::npos || padding > 0) {
        return std::nullopt;
      }
      // Four values of six bits build up 24 bits, with padding counted as zero. For "Zg==" the
      // values 25 and 32 give 0x660000; its first byte is 0x66, the letter f, and two padding
      // signs suppress the other two bytes.
      group = group << 6 | static_cast<uint32_t>(c == '=' ? 0 : value);
    }
    bytes += static_cast<char>(group >> 16 & 0xFF);
    if (padding < 2)
      bytes += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1)
      bytes += static_cast<char>(group & 0xFF);
  }
  return bytes;
}

// zlib's own reader: windowBits 15 reads the zlib format, 15 + 16 the gzip format.
std::optional<std::string> Inflated(const std::string& packed, int windowBits) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) {
    return std::nullopt;
  }
  // zlib declares its input pointer without const but does not write through it, so the cast
  // leaves packed unchanged.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int status = Z_OK;
  // Z_OK means that there is more to do, and each turn offers a fresh 64 KB buffer. Input that
  // breaks off early cannot loop forever: when zlib can make no progress it returns an error
  // status, which ends the loop.
  while (status == Z_OK) {
    char buffer[65536];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // The buffer may be only partly filled, so the space left over is subtracted to append just
    // the bytes written.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Reaching the end marker is not enough: bytes left after it also count as a failure, so a
  // stream with something appended is refused.
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? std::optional(out) : std::nullopt;
}

TEST(ZlibCompressed, IsReadBackByZlibWhole) {
  // Pseudo-random bytes that hardly compress, the same in every run because the seed is fixed. The
  // unsigned arithmetic wraps by definition, and the top byte of the state is used because the low
  // bits of such a generator repeat soon. At 200000 bytes the result also takes Inflated through
  // its buffer several times.
  std::string noise;
  uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245u + 12345u;
    noise += static_cast<char>(state >> 24);
  }
  const std::string cases[] = {"", "a", std::string("\0\xFF\0", 3), std::string(300000, 'x'),
                               noise};
  for (const std::string& bytes : cases) {
    const std::string packed = ZlibCompressed(bytes);
    EXPECT_EQ(Inflated(packed, 15), bytes) << bytes.size() << " bytes";
  }
  // Reading back correctly would also hold for data merely stored, so this shows that repetition
  // really is squeezed out.
  EXPECT_LT(ZlibCompressed(std::string(300000, 'x')).size(), 1000u);
}

// The text of the element with this id, between its start tag's end and its end tag.
std::string ElementText(const std::string& page, const std::string& id) {
  // Finds the first occurrence of the id, and the text ends at the next opening angle bracket,
  // which suits elements holding plain Base64. A missing element gives "", which still decodes; it
  // is Inflated that then fails, as no bytes make no stream.
  const size_t start = page.find("id=\"" + id + "\"");
  if (start == std::string::npos) {
    return "";
  }
  const size_t open = page.find('>', start) + 1;
  return page.substr(open, page.find('<', open) - open);
}

// The base fixture is built first, so song_ and content_ are ready when the second page is made
// from them. The score's title has a two-byte UTF-8 letter, so its size in bytes differs from its
// number of characters.
class WebPageWithScore : public WebPage {
 protected:
  const std::string musicXml_ =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<score-partwise version=\"4.0\">"
      "<work><work-title>Caf\xC3\xA9 &amp; co</work-title></work></score-partwise>\n";
  const PageContent withScore_{content_.downloads, musicXml_, content_.soundFont, content_.gainDb};
  const std::string scorePage_ = BuildWebPage(song_, {"Tune", "B major"}, withScore_);
};

TEST_F(WebPageWithScore, CarriesTheMusicXmlCompressedOnceAndOffersItAsADownload) {
  const std::string carried = ElementText(scorePage_, "score-musicxml");
  const std::optional<std::string> packed = FromBase64(carried);
  ASSERT_TRUE(packed) << carried.substr(0, 60);
  EXPECT_EQ(Inflated(*packed, 15), musicXml_);
  EXPECT_NE(scorePage_.find("<script id=\"score-musicxml\" type=\"application/zlib;base64\" "
                            "data-bytes=\"" +
                            std::to_string(musicXml_.size()) + "\">"),
            std::string::npos);
  // Not as text anywhere else: the download's address is made from the carried score.
  EXPECT_EQ(scorePage_.find("score-partwise"), std::string::npos);
  EXPECT_NE(
      scorePage_.find("<a id=\"score-download\" download=\"velmora.musicxml\" "
                      "data-type=\"application/vnd.recordare.musicxml+xml\">MusicXML score</a>"),
      std::string::npos);
  // Beside the MIDI file's link, in the same row.
  const size_t midi = scorePage_.find("<a download=\"tune.mid\"");
  ASSERT_NE(midi, std::string::npos);
  const size_t score = scorePage_.find("id=\"score-download\"");
  // The next closing paragraph tag after either link is at the same position, which means that no
  // paragraph ends between them.
  EXPECT_EQ(scorePage_.find("</p>", midi), scorePage_.find("</p>", score));
}

TEST_F(WebPageWithScore, CarriesTheScoreLibraryWholeWithItsNameVersionAndLicence) {
  const std::optional<std::string> packed = FromBase64(ElementText(scorePage_, "score-library"));
  ASSERT_TRUE(packed);
  // The library is carried in gzip form, unlike the MusicXML, events and sound font, which are in
  // zlib form, hence the other windowBits.
  const std::optional<std::string> script = Inflated(*packed, 15 + 16);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->size(), SCORE_LIBRARY_SCRIPT_BYTES);
  EXPECT_NE(script->find("OpenSheetMusicDisplay"), std::string::npos);
  EXPECT_NE(scorePage_.find("data-name=\"" + std::string(SCORE_LIBRARY_NAME) +
                            "\" data-version=\"" + std::string(SCORE_LIBRARY_VERSION) + "\""),
            std::string::npos);
  // The licence text must run right up to the end of an HTML comment, so nothing may be added
  // between the two.
  EXPECT_NE(scorePage_.find(std::string(SCORE_LIBRARY_LICENCE) + "-->"), std::string::npos);
  EXPECT_FALSE(SCORE_LIBRARY_VERSION.empty());
}

TEST_F(WebPageWithScore, ForbidsFetchingAndNamesNothingOutsideWithTheLibraryInIt) {
  ExpectItForbidsFetchingAndNamesNothingOutside(scorePage_);
}

TEST_F(WebPageWithScore, HasASwitchFromTheRollToTheHiddenScore) {
  EXPECT_NE(scorePage_.find("<button id=\"show-roll\" type=\"button\" aria-pressed=\"true\">Roll"),
            std::string::npos);
  EXPECT_NE(
      scorePage_.find("<button id=\"show-score\" type=\"button\" aria-pressed=\"false\">Score"),
      std::string::npos);
  EXPECT_NE(scorePage_.find("<section id=\"score\" aria-label=\"Score\" hidden>"),
            std::string::npos);
  EXPECT_NE(scorePage_.find("<div id=\"score-sheet\"></div>"), std::string::npos);
  // Still one script that runs, and the same policy.
  EXPECT_EQ(Count(scorePage_, "<script>"), 1u);
  EXPECT_NE(scorePage_.find("content=\"default-src 'none'; script-src 'unsafe-inline' data:"),
            std::string::npos);
}

TEST_F(WebPage, WithoutAScoreHasNoScoreView) {
  for (const char* part : {"id=\"show-score\"", "id=\"score\"", "id=\"score-musicxml\"",
                           "id=\"score-library\"", "id=\"score-download\""}) {
    EXPECT_EQ(page_.find(part), std::string::npos) << part;
  }
}

// The song's own messages, as the page carries them for its synthesizer.
std::string ExpectedEventsJson(const Song& song) {
  std::string json = "[";
  for (const MidiEvent& e : BuildEvents(song)) {
    // A size above 1 means that an event has already been written after the opening bracket, so
    // the first event gets no comma.
    json += (json.size() > 1 ? ",[" : "[") + std::to_string(e.time) + "," +
            std::to_string(e.status) + "," + std::to_string(e.data1) + "," +
            std::to_string(e.data2) + "," + std::to_string(e.channel) + "]";
  }
  return json + "]";
}

// The expected JSON comes from BuildEvents on the same song, so the page must carry those messages
// in the same order and with the same times. In the flute's message 192 is 0xC0, a program change
// without channel bits, and the channel stands last. The gain of -3.25 is printed with four
// decimals.
TEST_F(WebPage, CarriesTheSongsOwnEventsWithTheMasteringGainAndTheSoundFont) {
  const std::optional<std::string> events = FromBase64(ElementText(page_, "song-events"));
  ASSERT_TRUE(events);
  const std::optional<std::string> json = Inflated(*events, 15);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, ExpectedEventsJson(song_));
  EXPECT_NE(json->find("[0,192,73,0,4]"), std::string::npos) << "the flute's program change";
  EXPECT_NE(page_.find("id=\"song-events\" type=\"application/zlib;base64\" "
                       "data-gain-db=\"-3.2500\">"),
            std::string::npos);
  const std::optional<std::string> soundFont = FromBase64(ElementText(page_, "soundfont"));
  ASSERT_TRUE(soundFont);
  EXPECT_EQ(Inflated(*soundFont, 15), content_.soundFont);
}

// A known piece of text inside each unpacked module shows that the right script stands under the
// right id, which a successful unpacking alone would not.
TEST_F(WebPage, CarriesItsSynthesizersModulesWholeWithTheirLicences) {
  const std::pair<const char*, const char*> modules[] = {
      {"engine-fluidsynth", "_fluid_synth_noteon"},
      {"engine-worklet", "js-synthesizer"},
      {"engine-player", "velmoraStartEngine"}};
  for (const auto& [id, inside] : modules) {
    const std::optional<std::string> packed = FromBase64(ElementText(page_, id));
    ASSERT_TRUE(packed) << id;
    const std::optional<std::string> script = Inflated(*packed, 15 + 16);
    ASSERT_TRUE(script) << id;
    EXPECT_NE(script->find(inside), std::string::npos) << id;
  }
  EXPECT_NE(page_.find("class=\"licence\" data-for=\"FluidSynth\">"), std::string::npos);
  EXPECT_NE(page_.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
  EXPECT_NE(page_.find("class=\"licence\" data-for=\"js-synthesizer "), std::string::npos);
}

// The phone width must read the same in the body attribute and in the style sheet, or the script
// and the layout would switch at different widths.
TEST_F(WebPage, NamesItsWindowWidthsOnceForTheStyleSheetAndTheScript) {
  EXPECT_EQ(page_.find("@media (--"), std::string::npos) << "a width the style sheet names is left";
  EXPECT_NE(page_.find("<body data-phone-query=\"(max-width: 699px)\">"), std::string::npos);
  EXPECT_NE(page_.find("@media (max-width: 699px)"), std::string::npos);
  EXPECT_NE(page_.find("@media (max-width: 1199px)"), std::string::npos);
  EXPECT_NE(page_.find("@media (max-width: 1619px)"), std::string::npos);
}

// The searched text includes the closing quote and bracket, so it fixes where the policy ends: a
// further directive or source after these would fail the test.
TEST_F(WebPage, LetsItsWorkletAndWebAssemblyRunAndNothingElse) {
  EXPECT_NE(page_.find("content=\"default-src 'none'; script-src 'unsafe-inline' data: "
                       "'wasm-unsafe-eval'; style-src 'unsafe-inline'; img-src data:\">"),
            std::string::npos);
}

}  // namespace
