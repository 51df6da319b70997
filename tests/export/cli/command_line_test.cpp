/*
 * Checks the command-line layer of the exporter in-process, without starting the program. Tables
 * of cases feed names and argument lists to the format lookups and to ParseArguments, and compare
 * the parsed options or the exact wording of the error. A second group takes the Formats() table
 * as the reference and holds the help text, the error messages and the manual page to it, so a
 * format added to the table has to appear in those places too. The tests share no state; each
 * builds its own input, and the manual page is the one thing read from disk.
 */
#include "export/cli/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/error_of.h"

namespace {

// The rows without a format mark the edges of the rule: ".mid" has nothing before its dot, in
// "folder.mid/file" the dot belongs to the folder, and in "song.mid.txt" the last extension
// decides. "-" gets no format either, which is why standard output needs --format.
TEST(FormatOf, GoesByTheExtensionInAnyCase) {
  const struct {
    const char* path;
    std::optional<ExportFormat> format;
  } cases[] = {
      {"song.mid", ExportFormat::Midi},
      {"SONG.MID", ExportFormat::Midi},
      {"out/a.b.Wav", ExportFormat::Wav},
      {"x.flac", ExportFormat::Flac},
      {"roll.SVG", ExportFormat::Svg},
      {"song.midi", ExportFormat::Midi},
      {"a.ogg", ExportFormat::Ogg},
      {"a.OPUS", ExportFormat::Opus},
      {"a.Mp3", ExportFormat::Mp3},
      {"song.html", ExportFormat::Html},
      {"SONG.HTML", ExportFormat::Html},
      {"score.musicxml", ExportFormat::MusicXml},
      {"Score.PDF", ExportFormat::Pdf},
      {"score.MXL", ExportFormat::Mxl},
      {"score.xml", std::nullopt},
      {"song.htm", std::nullopt},
      {"song.mp4", std::nullopt},
      {"-", std::nullopt},
      {"mid", std::nullopt},
      {".mid", std::nullopt},
      {"folder.mid/file", std::nullopt},
      {"song.mid.txt", std::nullopt},
      {"", std::nullopt},
      {"song.", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes around the path keep the empty-path row recognisable in a failure message.
    EXPECT_EQ(FormatOf(c.path), c.format) << '"' << c.path << '"';
  }
}

// The lookup behind --format ignores case as FormatOf does, but wants the bare name: "MIDI" is
// found, ".wav" is not.
TEST(FormatNamed, TakesTheExtensionsWithoutTheirDot) {
  EXPECT_EQ(FormatNamed("wav"), ExportFormat::Wav);
  EXPECT_EQ(FormatNamed("MIDI"), ExportFormat::Midi);
  EXPECT_EQ(FormatNamed("opus"), ExportFormat::Opus);
  EXPECT_EQ(FormatNamed("html"), ExportFormat::Html);
  EXPECT_EQ(FormatNamed("MusicXML"), ExportFormat::MusicXml);
  EXPECT_EQ(FormatNamed("pdf"), ExportFormat::Pdf);
  EXPECT_EQ(FormatNamed("mxl"), ExportFormat::Mxl);
  EXPECT_EQ(FormatNamed(".wav"), std::nullopt);
  EXPECT_EQ(FormatNamed("aiff"), std::nullopt);
  EXPECT_EQ(FormatNamed(""), std::nullopt);
}

// Html belongs with the audio formats although it is no sound file, because the page carries a
// recording. Both lists are written out by hand, so a new format has to be added to one of them.
TEST(IsAudio, TheRecordingsAndThePageThatCarriesOne) {
  for (const ExportFormat format : {ExportFormat::Wav, ExportFormat::Flac, ExportFormat::Ogg,
                                    ExportFormat::Opus, ExportFormat::Mp3, ExportFormat::Html}) {
    EXPECT_TRUE(IsAudio(format));
  }
  EXPECT_FALSE(IsAudio(ExportFormat::Midi));
  EXPECT_FALSE(IsAudio(ExportFormat::Svg));
  EXPECT_FALSE(IsAudio(ExportFormat::MusicXml));
  EXPECT_FALSE(IsAudio(ExportFormat::Pdf));
  EXPECT_FALSE(IsAudio(ExportFormat::Mxl));
}

TEST(ParseArguments, ReadsFilesAndOptions) {
  using Files = std::vector<std::string>;
  // An empty `error` means that parsing must succeed. In a row that expects an error the remaining
  // fields are not compared, so their values there have no effect.
  const struct {
    std::vector<std::string> args;
    Files files;
    std::optional<std::string> soundFont;
    bool help;
    bool version;
    std::optional<std::string> error;
  } cases[] = {
      {{}, {}, {}, false, false, "no output file given (see --help)"},
      {{"a.mid"}, {"a.mid"}, {}, false, false, {}},
      {{"a.mid", "b.wav"}, {"a.mid", "b.wav"}, {}, false, false, {}},
      {{"--soundfont", "gm.sf2", "b.wav"}, {"b.wav"}, "gm.sf2", false, false, {}},
      {{"b.wav", "--soundfont=gm.sf2"}, {"b.wav"}, "gm.sf2", false, false, {}},
      {{"b.wav", "--soundfont"}, {"b.wav"}, {}, false, false, "--soundfont needs a PATH"},
      {{"--soundfont=", "b.wav"}, {"b.wav"}, "", false, false, "--soundfont needs a PATH"},
      {{"--help"}, {}, {}, true, false, {}},
      {{"-h", "a.mid"}, {"a.mid"}, {}, true, false, {}},
      {{"--version"}, {}, {}, false, true, {}},
      {{"--", "--help.mid", "-x.svg"}, {"--help.mid", "-x.svg"}, {}, false, false, {}},
      {{"-"}, {"-"}, {}, false, false, {}},
      {{"--loud", "a.mid"}, {}, {}, false, false, "unknown option '--loud' (see --help)"},
      {{"-x"}, {}, {}, false, false, "unknown option '-x' (see --help)"},
  };
  for (const auto& c : cases) {
    const Result<Options> parsed = ParseArguments(c.args);
    const std::string what = testing::PrintToString(c.args);
    // ErrorOf gives nullopt for a success, so this one comparison covers rows that must parse and
    // rows that must fail.
    EXPECT_EQ(ErrorOf(parsed), c.error) << what;
    // EXPECT_EQ does not stop the test, so ok() is asked again before value() is touched on a row
    // that should have parsed but did not.
    if (!c.error && parsed.ok()) {
      const Options& options = parsed.value();
      EXPECT_EQ(options.files, c.files) << what;
      EXPECT_EQ(options.soundFont, c.soundFont) << what;
      EXPECT_EQ(options.help, c.help) << what;
      EXPECT_EQ(options.version, c.version) << what;
    }
  }
}

TEST(ParseArguments, ReadsTheRecordingOptions) {
  // The Result is held in a local for as long as `plain` is used, since `plain` may refer to the
  // options inside it.
  const Result<Options> parsedPlain = ParseArguments({"a.wav"});
  ASSERT_TRUE(parsedPlain.ok()) << parsedPlain.error();
  const Options& plain = parsedPlain.value();
  // Options that were not given stay nullopt, which lets later code tell "not asked for" from a
  // chosen value. Normalizing is the exception: it is a plain flag that starts out true.
  EXPECT_EQ(plain.format, std::nullopt);
  EXPECT_EQ(plain.sampleRate, std::nullopt);
  EXPECT_EQ(plain.loudness, std::nullopt);
  EXPECT_TRUE(plain.normalize);

  // Mixes the "--name value" and "--name=value" spellings. "-20.5" follows --loudness and is taken
  // as its value despite the leading dash, "-" alone counts as a file, and "song" passes without
  // an extension.
  const Result<Options> parsedGiven = ParseArguments(
      {"--format", "OGG", "--sample-rate=48000", "--loudness", "-20.5", "-", "song"});
  ASSERT_EQ(ErrorOf(parsedGiven), std::nullopt);
  const Options& given = parsedGiven.value();
  EXPECT_EQ(given.format, ExportFormat::Ogg);
  EXPECT_EQ(given.sampleRate, 48000);
  EXPECT_EQ(given.loudness, -20.5);
  EXPECT_EQ(given.files, (std::vector<std::string>{"-", "song"}));

  const Result<Options> parsedRaw = ParseArguments({"--no-normalize", "--format=wav", "-"});
  ASSERT_EQ(ErrorOf(parsedRaw), std::nullopt);
  const Options& raw = parsedRaw.value();
  EXPECT_FALSE(raw.normalize);
  EXPECT_EQ(raw.format, ExportFormat::Wav);
}

TEST(ParseArguments, RefusesBadRecordingOptions) {
  // 7999 and 192001 lie one step outside the accepted rates. 99999999999 exceeds a 32-bit integer
  // and is reported as no whole number, not as out of range. "nan" does parse as a number and is
  // turned away by the range check instead.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--format", "aiff", "-"},
       "--format 'aiff' is none of mid, midi, wav, flac, ogg, opus, mp3, svg, html, musicxml, "
       "mxl, pdf"},
      {{"-", "--format"}, "--format needs a FORMAT"},
      {{"--sample-rate", "44.1k", "a.wav"}, "--sample-rate '44.1k' is not a whole number of Hz"},
      {{"--sample-rate", "", "a.wav"}, "--sample-rate '' is not a whole number of Hz"},
      {{"--sample-rate", "7999", "a.wav"}, "--sample-rate 7999 is outside 8000..192000"},
      {{"--sample-rate", "192001", "a.wav"}, "--sample-rate 192001 is outside 8000..192000"},
      {{"--sample-rate", "99999999999", "a.wav"},
       "--sample-rate '99999999999' is not a whole number of Hz"},
      {{"--loudness", "loud", "a.wav"}, "--loudness 'loud' is not a number of LUFS"},
      {{"--loudness", "nan", "a.wav"}, "--loudness nan is outside -70..-1 LUFS"},
      {{"--loudness", "-0.5", "a.wav"}, "--loudness -0.5 is outside -70..-1 LUFS"},
      {{"--loudness", "-71", "a.wav"}, "--loudness -71 is outside -70..-1 LUFS"},
      {{"--loudness", "-14", "--no-normalize", "a.wav"},
       "--loudness and --no-normalize contradict each other"},
      {{"--format", "wav", "-", "b.mid", "-"}, "standard output ('-') given more than once"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(ParseArguments(c.args)), c.error) << testing::PrintToString(c.args);
  }
}

TEST(UsageText, NamesEveryFormatAndOption) {
  const std::string usage = UsageText();
  for (const char* part :
       {".mid", ".midi", ".wav", ".flac", ".ogg", ".opus", ".mp3", ".svg", ".html", ".musicxml",
        ".mxl", ".pdf", "--soundfont PATH", "--format FORMAT", "--sample-rate HZ",
        "--loudness LUFS", "--no-normalize", "--help", "--version"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

// Every format has one entry, and no name asks for two formats.
TEST(Formats, EachHasOneEntryAndNamesOfItsOwn) {
  std::set<std::string_view> names;
  size_t namesListed = 0;
  // Walks the enumerators by value from 0 and takes Pdf as the last one. A format declared after
  // Pdf is reached only once this bound is moved.
  for (int value = 0; value <= static_cast<int>(ExportFormat::Pdf); ++value) {
    const auto format = static_cast<ExportFormat>(value);
    // begin() and end() come from two separate calls, so Formats() has to hand out the same
    // storage each time.
    const auto entries = std::count_if(Formats().begin(), Formats().end(),
                                       [&](const FormatEntry& e) { return e.format == format; });
    EXPECT_EQ(entries, 1) << "format " << value;
  }
  for (const FormatEntry& entry : Formats()) {
    // Other checks call names.front(), which needs at least one name in each entry.
    EXPECT_FALSE(entry.names.empty());
    EXPECT_NE(entry.write, nullptr);
    names.insert(entry.names.begin(), entry.names.end());
    namesListed += entry.names.size();
    for (const std::string_view name : entry.names) {
      EXPECT_EQ(FormatNamed(name), entry.format) << name;
    }
  }
  // The set drops repeats while the counter does not, so the two agree only when no name occurs
  // twice, within one entry or across two.
  EXPECT_EQ(names.size(), namesListed);
}

// The words of a manual page's line after its macro, the quoted punctuation left out.
std::vector<std::string> ManWords(const std::string& line) {
  // A quoted run becomes a space and not nothing, so the words on either side stay apart: `.BR mid
  // ", " midi` yields "mid" and "midi".
  const std::string unquoted = std::regex_replace(line, std::regex("\"[^\"]*\""), " ");
  std::istringstream in(unquoted);
  std::vector<std::string> words;
  std::string word;
  in >> word;  // the macro
  while (in >> word) {
    words.push_back(word);
  }
  return words;
}

// The manual page lists the formats of the table, in its order: the extensions in its
// description, the names under --format.
TEST(Formats, TheManualPageListsThem) {
  std::ifstream page(VELMORA_EXPORT_MAN_PAGE);
  ASSERT_TRUE(page) << VELMORA_EXPORT_MAN_PAGE;
  std::vector<std::string> extensions;
  std::vector<std::string> formatNames;
  std::string section;
  std::string option;
  // True while the line being read directly follows a .TP, that is, while it is the tag line of a
  // list item.
  bool itemStarts = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind(".SH ", 0) == 0) {
      section = line.substr(4);
    } else if (line.rfind(".BI ", 0) == 0) {
      // Remembers the option whose description is being read. It lasts until the next .TP, so the
      // .BR lines in between are credited to it.
      option = line;
    } else if (line == ".TP") {
      option.clear();
    }
    const bool bold = line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0;
    if (section == "DESCRIPTION" && itemStarts && bold) {
      for (const std::string& word : ManWords(line)) {
        extensions.push_back(word);
      }
    }
    // The page writes its dashes escaped, so the search text is \-\-format with real backslashes.
    if (section == "OPTIONS" && option.find("\\-\\-format") != std::string::npos &&
        line.rfind(".BR ", 0) == 0) {
      for (const std::string& word : ManWords(line)) {
        // Keeps bare lower-case names such as "wav" and passes over bold words that hold a dot, a
        // dash or a backslash.
        if (std::regex_match(word, std::regex("[a-z0-9]+"))) {
          formatNames.push_back(word);
        }
      }
    }
    // Set last, so that the checks above still see the state left by the previous line.
    itemStarts = line == ".TP";
  }
  std::vector<std::string> tableExtensions;
  std::vector<std::string> tableNames;
  for (const FormatEntry& entry : Formats()) {
    for (const std::string_view name : entry.names) {
      tableExtensions.push_back(std::string(".").append(name));
      tableNames.emplace_back(name);
    }
  }
  // Comparing whole vectors makes the order count as well as the contents.
  EXPECT_EQ(extensions, tableExtensions);
  EXPECT_EQ(formatNames, tableNames);
}

// The messages that list the formats list the table's.
TEST(Formats, MessagesListTheTable) {
  // Each format's first extension, in the table's order.
  const std::string suggested = SuggestedExtensions();
  size_t at = 0;
  for (const FormatEntry& entry : Formats()) {
    // Each search starts at the previous hit, so the extensions must appear in table order. After
    // a miss `at` is npos and the later searches miss too.
    at = suggested.find(std::string(".").append(entry.names.front()), at);
    EXPECT_NE(at, std::string::npos) << entry.names.front();
  }
  const std::string usage = UsageText();
  for (const FormatEntry& entry : Formats()) {
    // A help text may span several lines, and only its first is looked for. Without a line break
    // find() gives npos and substr() takes the whole text.
    const std::string firstLine(entry.help.substr(0, entry.help.find('\n')));
    EXPECT_NE(usage.find(firstLine), std::string::npos) << firstLine;
  }
  EXPECT_EQ(ErrorOf(ParseArguments({"--format", "x", "-"})),
            "--format 'x' is none of " + FormatNames(", "));
}

}  // namespace
