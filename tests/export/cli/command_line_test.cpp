#include "export/cli/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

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
    EXPECT_EQ(FormatOf(c.path), c.format) << '"' << c.path << '"';
  }
}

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
    if (!c.error) {
      EXPECT_EQ(options.files, c.files) << what;
      EXPECT_EQ(options.soundFont, c.soundFont) << what;
      EXPECT_EQ(options.help, c.help) << what;
      EXPECT_EQ(options.version, c.version) << what;
    }
  }
}

TEST(ParseArguments, ReadsTheRecordingOptions) {
  const Options plain = ParseArguments({"a.wav"});
  EXPECT_EQ(plain.format, std::nullopt);
  EXPECT_EQ(plain.sampleRate, std::nullopt);
  EXPECT_EQ(plain.loudness, std::nullopt);
  EXPECT_TRUE(plain.normalize);

  const Options given = ParseArguments(
      {"--format", "OGG", "--sample-rate=48000", "--loudness", "-20.5", "-", "song"});
  EXPECT_EQ(given.error, std::nullopt);
  EXPECT_EQ(given.format, ExportFormat::Ogg);
  EXPECT_EQ(given.sampleRate, 48000);
  EXPECT_EQ(given.loudness, -20.5);
  EXPECT_EQ(given.files, (std::vector<std::string>{"-", "song"}));

  const Options raw = ParseArguments({"--no-normalize", "--format=wav", "-"});
  EXPECT_EQ(raw.error, std::nullopt);
  EXPECT_FALSE(raw.normalize);
  EXPECT_EQ(raw.format, ExportFormat::Wav);
}

TEST(ParseArguments, RefusesBadRecordingOptions) {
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
    EXPECT_EQ(ParseArguments(c.args).error, c.error) << testing::PrintToString(c.args);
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

}  // namespace
