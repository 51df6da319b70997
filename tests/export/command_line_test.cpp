/*
 * Checks how an export command line is understood, by calling the parsing functions with strings
 * instead of running the program. A format is found from a file's path through FormatOf or from a
 * bare name through FormatNamed, and IsAudio sorts formats by whether they carry sound.
 * ParseArguments turns the argument list into one Options value, whose error field decides whether
 * the other fields are looked at. The table tests print the row's input with each check, so a
 * failure names its case.
 */
#include "export/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Only the last extension of the last path component counts: "out/a.b.Wav" is Wav, while
// "song.mid.txt" and "folder.mid/file" have no format. A name that is nothing but an extension,
// such as ".mid", has none either.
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
    EXPECT_EQ(FormatOf(c.path), c.format) << '"' << c.path << '"';
  }
}

// The dot belongs to paths, not to format names, so ".wav" is as unknown here as "aiff". Case is
// ignored, as it is for paths.
TEST(FormatNamed, TakesTheExtensionsWithoutTheirDot) {
  EXPECT_EQ(FormatNamed("wav"), ExportFormat::Wav);
  EXPECT_EQ(FormatNamed("MIDI"), ExportFormat::Midi);
  EXPECT_EQ(FormatNamed("opus"), ExportFormat::Opus);
  EXPECT_EQ(FormatNamed("html"), ExportFormat::Html);
  EXPECT_EQ(FormatNamed(".wav"), std::nullopt);
  EXPECT_EQ(FormatNamed("aiff"), std::nullopt);
  EXPECT_EQ(FormatNamed(""), std::nullopt);
}

// Html counts as audio, so code that asks IsAudio must be ready for a page as well as for a plain
// sound file.
TEST(IsAudio, TheRecordingsAndThePageThatCarriesOne) {
  for (const ExportFormat format : {ExportFormat::Wav, ExportFormat::Flac, ExportFormat::Ogg,
                                    ExportFormat::Opus, ExportFormat::Mp3, ExportFormat::Html}) {
    EXPECT_TRUE(IsAudio(format));
  }
  EXPECT_FALSE(IsAudio(ExportFormat::Midi));
  EXPECT_FALSE(IsAudio(ExportFormat::Svg));
}

// Options may stand before or after the files, and "--" makes the rest files even when they start
// with a dash. A lone "-" is a file too. An empty list is an error, but "--help" or "--version"
// needs no file.
TEST(ParseArguments, ReadsFilesAndOptions) {
  using Files = std::vector<std::string>;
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
    const Options options = ParseArguments(c.args);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(options.error, c.error) << what;
    // When an error is expected, the other fields go unchecked. The "--loud" row lists no files
    // although "a.mid" follows the option, and it promises nothing about them.
    if (!c.error) {
      EXPECT_EQ(options.files, c.files) << what;
      EXPECT_EQ(options.soundFont, c.soundFont) << what;
      EXPECT_EQ(options.help, c.help) << what;
      EXPECT_EQ(options.version, c.version) << what;
    }
  }
}

// The pieces are searched for one by one, so the help text may be reordered or reworded as long as
// each stays spelled as here.
TEST(UsageText, NamesEveryFormatAndOption) {
  const std::string usage = UsageText();
  for (const char* part :
       {".mid", ".wav", ".flac", ".svg", ".html", "--soundfont PATH", "--help", "--version"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

}  // namespace
