// velmora-export's score files read by real readers: xmllint against the MusicXML 4.0 schema,
// MuseScore 3 turning the MusicXML into MIDI, and the PDF utilities reading the engraved score.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "arranger/arranger.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

const std::string PROGRAM = VELMORA_EXPORT_PROGRAM;
const std::string PYTHON = "/usr/bin/python3";
const std::string XMLLINT = XMLLINT_PROGRAM;
const std::string MUSESCORE = MUSESCORE_PROGRAM;
const std::string PDFINFO = PDFINFO_PROGRAM;
const std::string PDFTOTEXT = PDFTOTEXT_PROGRAM;
const fs::path SCHEMA_DIR = MUSICXML_SCHEMA_DIR;
const fs::path SCRIPTS = SCORE_TEST_SCRIPTS;

const char* const PART_NAMES[] = {"Flute",           "Violin",  "Vibraphone",    "Piano",
                                  "Acoustic Guitar", "Strings", "Acoustic Bass", "Drums"};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class ScoreFiles : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& environment = {}) const {
    ChildOptions options;
    options.arguments = args;
    options.environment = environment;
    options.stdoutPath = dir_.File("stdout");
    options.stderrPath = dir_.File("stderr");
    ChildProcess child(options);
    Outcome outcome;
    if (!child.Started()) {
      return outcome;
    }
    // MuseScore's first run on a fresh home sets itself up, which takes a while on a busy machine.
    const std::optional<ChildEnd> end = child.WaitFor(std::chrono::minutes(5));
    if (end && end->exited) {
      outcome.status = end->code;
    }
    outcome.out = ReadFile(dir_.File("stdout"));
    outcome.err = ReadFile(dir_.File("stderr"));
    return outcome;
  }

  // The file the exporter writes for `name`, made once per test.
  std::string Export(const std::string& name) const {
    const std::string path = dir_.File(name);
    const Outcome outcome = Run({PROGRAM, path});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return path;
  }

  // MuseScore 3 writes `file` as MIDI, whose notes must be the song's.
  void CheckMuseScorePlaysTheSongsNotes(const std::string& file) const;

  TemporaryDirectory dir_;
};

TEST_F(ScoreFiles, TheMusicXmlIsValidAgainstTheMusicXml4Schema) {
  if (!fs::exists(SCHEMA_DIR / "musicxml.xsd") || !fs::exists(SCHEMA_DIR / "catalog.xml")) {
    GTEST_SKIP() << "no MusicXML 4.0 schema at " << SCHEMA_DIR.string()
                 << " (the schema folder beside the project); the MusicXML is not validated";
  }
  const std::string file = Export("score.musicxml");
  const Outcome valid =
      Run({XMLLINT, "--nonet", "--noout", "--schema", (SCHEMA_DIR / "musicxml.xsd").string(), file},
          {{"XML_CATALOG_FILES", (SCHEMA_DIR / "catalog.xml").string()}});
  EXPECT_EQ(valid.status, 0) << valid.err;
  EXPECT_NE(valid.err.find("validates"), std::string::npos) << valid.err;
  // And against the DTD its DOCTYPE names.
  const Outcome dtd = Run({XMLLINT, "--nonet", "--noout", "--valid", file},
                          {{"XML_CATALOG_FILES", (SCHEMA_DIR / "catalog.xml").string()}});
  EXPECT_EQ(dtd.status, 0) << dtd.err;

  // The same document on standard output, asked for by name.
  const Outcome out = Run({PROGRAM, "--format", "musicxml", "-"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, ReadFile(file));
}

// The song's notes as a MIDI file plays them: pitched ones with key, start and length in
// sixteenths, drums with key and start; each with its velocity (the note's dynamics attribute).
// Channel, key, start, length, velocity.
using Sounding = std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t>;

std::set<Sounding> SongSounds() {
  std::set<Sounding> sounds;
  for (const Note& note : BuildFullOrchestra().notes) {
    sounds.insert({note.channel, note.pitch, note.start, note.channel == 9 ? 0 : note.duration,
                   note.velocity});
  }
  return sounds;
}

// Both the plain and the compressed MusicXML.
TEST_F(ScoreFiles, MuseScorePlaysTheMusicXmlAsTheSongsNotes) {
  for (const char* name : {"score.musicxml", "score.mxl"}) {
    SCOPED_TRACE(name);
    CheckMuseScorePlaysTheSongsNotes(Export(name));
  }
}

void ScoreFiles::CheckMuseScorePlaysTheSongsNotes(const std::string& file) const {
  const std::string midi = dir_.File("musescore.mid");
  fs::create_directories(dir_.File("home"));
  const Outcome converted = Run({MUSESCORE, "-o", midi, file},
                                {{"QT_QPA_PLATFORM", "offscreen"},
                                 {"HOME", dir_.File("home")},
                                 {"XDG_RUNTIME_DIR", dir_.File("home")}});
  ASSERT_EQ(converted.status, 0) << converted.err;
  const Outcome read = Run({PYTHON, (SCRIPTS / "midi_notes.py").string(), midi});
  ASSERT_EQ(read.status, 0) << read.err;

  std::set<Sounding> played;
  std::istringstream lines(read.out);
  std::string word;
  int32_t channel = 0, key = 0, start = 0, length = 0, velocity = 0;
  while (lines >> word >> channel >> key >> start >> length >> velocity) {
    played.insert({channel, key, start, channel == 9 ? 0 : length, velocity});
  }
  const std::set<Sounding> song = SongSounds();
  EXPECT_EQ(played.size(), song.size());
  for (const Sounding& sound : song) {
    EXPECT_TRUE(played.count(sound)) << "not played: channel " << std::get<0>(sound) << " key "
                                     << std::get<1>(sound) << " at " << std::get<2>(sound)
                                     << " for " << std::get<3>(sound) << " velocity "
                                     << std::get<4>(sound);
  }
  for (const Sounding& sound : played) {
    EXPECT_TRUE(song.count(sound)) << "not in the song: channel " << std::get<0>(sound)
                                   << " key " << std::get<1>(sound) << " at "
                                   << std::get<2>(sound) << " for " << std::get<3>(sound)
                                   << " velocity " << std::get<4>(sound);
  }
}

std::string PageText(const std::string& pdf, int page) {
  ChildOptions options;
  TemporaryDirectory dir;
  options.arguments = {PDFTOTEXT, "-f", std::to_string(page), "-l", std::to_string(page), pdf,
                       dir.File("page.txt")};
  ChildProcess child(options);
  child.WaitFor(std::chrono::minutes(1));
  return ReadFile(dir.File("page.txt"));
}

TEST_F(ScoreFiles, ThePdfHasTheFullScoreThenOnePartPerPlayer) {
  const std::string pdf = Export("score.pdf");
  const Outcome info = Run({PDFINFO, pdf});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("(A4)"), std::string::npos) << info.out;
  const size_t title = info.out.find("Title:");
  ASSERT_NE(title, std::string::npos) << info.out;
  std::string titleLine = info.out.substr(title + 6, info.out.find('\n', title) - title - 6);
  titleLine.erase(0, titleLine.find_first_not_of(' '));
  EXPECT_EQ(titleLine, "Velmora");
  const size_t at = info.out.find("Pages:");
  ASSERT_NE(at, std::string::npos);
  const int pages = std::stoi(info.out.substr(at + 6));

  // The first page has the title and every part's name; the parts follow, each on pages of its
  // own headed by its name.
  const std::string first = PageText(pdf, 1);
  EXPECT_NE(first.find("Velmora"), std::string::npos);
  for (const char* name : PART_NAMES) {
    EXPECT_NE(first.find(name), std::string::npos) << name;
  }
  std::vector<int> partPages;
  size_t next = 0;
  for (int page = 2; page <= pages && next < std::size(PART_NAMES); ++page) {
    const std::string text = PageText(pdf, page);
    // A part's page names its instrument and none of the others (the full score names all).
    size_t named = 0;
    for (const char* name : PART_NAMES) {
      named += text.find(name) != std::string::npos;
    }
    if (named == 1 && text.find(PART_NAMES[next]) != std::string::npos &&
        text.find("Velmora") != std::string::npos) {
      partPages.push_back(page);
      ++next;
    }
  }
  ASSERT_EQ(partPages.size(), std::size(PART_NAMES)) << pages << " pages";
  const int scorePages = partPages.front() - 1;
  EXPECT_GE(scorePages, 2);
  EXPECT_LE(scorePages, 4);
  EXPECT_LE(pages - partPages.back(), 1);  // the drum part, a page or two
}

TEST_F(ScoreFiles, WithoutTheEngraverThePdfNamesThePackageAndNothingIsWritten) {
  const std::string pdf = dir_.File("score.pdf");
  const std::string xml = dir_.File("score.musicxml");
  const Outcome outcome = Run({PROGRAM, xml, pdf}, {{"PATH", dir_.File("no-programs-here")}});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, "velmora-export: " + pdf +
                             ": the PDF score needs LilyPond; install the lilypond package\n");
  EXPECT_FALSE(fs::exists(pdf));
  EXPECT_FALSE(fs::exists(xml));
}

}  // namespace
