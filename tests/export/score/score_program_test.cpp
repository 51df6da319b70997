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

// MuseScore's standard error, less the three lines it writes on every conversion: what is left
// is a warning about the file.
std::string MuseScoreWarnings(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  std::string warnings;
  while (std::getline(lines, line)) {
    const bool progress = line.rfind("convert <", 0) == 0 || line.rfind("\tto <", 0) == 0 ||
                          line == "... success!";
    if (!progress) {
      warnings += line + "\n";
    }
  }
  return warnings;
}

void ScoreFiles::CheckMuseScorePlaysTheSongsNotes(const std::string& file) const {
  const std::string midi = dir_.File("musescore.mid");
  fs::create_directories(dir_.File("home"));
  // A runtime folder as Qt wants it, so that its complaint does not hide one about the file.
  fs::create_directories(dir_.File("runtime"));
  fs::permissions(dir_.File("runtime"), fs::perms::owner_all, fs::perm_options::replace);
  const Outcome converted = Run({MUSESCORE, "-o", midi, file},
                                {{"QT_QPA_PLATFORM", "offscreen"},
                                 {"HOME", dir_.File("home")},
                                 {"XDG_RUNTIME_DIR", dir_.File("runtime")}});
  ASSERT_EQ(converted.status, 0) << converted.err;
  // No "element already exists" or any other word about the file.
  EXPECT_EQ(MuseScoreWarnings(converted.err), "");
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
  // In the order the page draws it, so that marks read left to right and line by line.
  options.arguments = {PDFTOTEXT, "-raw", "-f", std::to_string(page), "-l", std::to_string(page), pdf,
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

// The text of each page of a PDF, from 1.
std::vector<std::string> Pages(const std::string& pdf, int pages) {
  std::vector<std::string> texts{""};
  for (int page = 1; page <= pages; ++page) {
    texts.push_back(PageText(pdf, page));
  }
  return texts;
}

int PageCount(const std::string& pdfinfo) {
  const size_t at = pdfinfo.find("Pages:");
  return at == std::string::npos ? 0 : std::stoi(pdfinfo.substr(at + 6));
}

// Where each of `words` is found in `text`, in order; false when one is missing or out of order.
bool InOrder(const std::string& text, const std::vector<std::string>& words) {
  size_t at = 0;
  for (const std::string& word : words) {
    at = text.find(word, at);
    if (at == std::string::npos) {
      return false;
    }
    at += word.size();
  }
  return true;
}

const char* const FOOTNOTE_START = "The accompaniment plays each bar";

// Read as a player reads it: the part's pages, the letters, the repeat at the end, the note on the
// harmony, the drum part's key and the counts of its percent repeats.
TEST_F(ScoreFiles, ThePartsReadAsAPlayerReadsThem) {
  const std::string pdf = Export("score.pdf");
  const Outcome info = Run({PDFINFO, pdf});
  ASSERT_EQ(info.status, 0) << info.err;
  const int pages = PageCount(info.out);
  const std::vector<std::string> text = Pages(pdf, pages);

  // The full score's first page carries the note on the harmony at its foot.
  EXPECT_NE(text[1].find(FOOTNOTE_START), std::string::npos) << text[1];

  // The pages of each part: those headed by the title and naming that part alone.
  std::map<std::string, std::vector<int>> partPages;
  std::string current;
  for (int page = 2; page <= pages; ++page) {
    size_t named = 0;
    std::string name;
    for (const char* part : PART_NAMES) {
      if (text[page].find(part) != std::string::npos) {
        ++named;
        name = part;
      }
    }
    if (text[page].find("Velmora") != std::string::npos && named == 1) {
      current = name;
    } else if (text[page].find("Velmora") != std::string::npos) {
      current.clear();  // the full score
    }
    if (!current.empty()) {
      partPages[current].push_back(page);
    }
  }
  ASSERT_EQ(partPages.size(), std::size(PART_NAMES));
  const std::set<std::string> accompaniment{"Vibraphone", "Acoustic Guitar", "Strings",
                                            "Acoustic Bass"};
  for (const auto& [name, onPages] : partPages) {
    SCOPED_TRACE(name);
    // Page 1 is a right-hand page, so a page turn follows every odd page: no part may have
    // music both before and after one.
    for (const int page : onPages) {
      EXPECT_FALSE(page % 2 == 1 && page != onPages.back()) << "a page turn after page " << page;
    }
    std::string all;
    for (const int page : onPages) {
      all += text[page];
    }
    EXPECT_TRUE(InOrder(all, {"A", "B", "C", "D", "E", "F"})) << all;
    EXPECT_NE(text[onPages.back()].find("Repeat from the beginning"), std::string::npos);
    EXPECT_EQ(text[onPages.front()].find(FOOTNOTE_START) != std::string::npos,
              accompaniment.count(name) == 1);
  }
  // The violin rests through B, D and F: each a numbered bar of four.
  std::string violin;
  for (const int page : partPages["Violin"]) {
    violin += text[page];
  }
  EXPECT_TRUE(InOrder(violin, {"A", "B", "4", "C", "D", "4", "E", "F", "4", "Repeat"})) << violin;
  // The drum part: its key first, then a written bar and percent repeats counted every fourth.
  const std::string& drums = text[partPages["Drums"].front()];
  for (const char* sound : {"Bass Drum", "Snare", "Closed Hi-Hat"}) {
    EXPECT_LT(drums.find(sound), drums.find('A')) << sound << " in " << drums;
  }
  // The counts that are no bar number (those go by fives).
  EXPECT_TRUE(InOrder(drums, {"A", "8", "12", "16", "24", "Repeat"})) << drums;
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
