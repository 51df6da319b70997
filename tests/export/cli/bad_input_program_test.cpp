// velmora-export run as a program: bad input, and the help and version.
#include "tests/export/cli/export_program.h"

namespace {

// ---- Bad input ----

TEST_F(ExportProgram, BadInputIsOneLineStatusTwoAndNoFile) {
  // A folder under the name of an output file serves the case of a target that cannot be written.
  // It is also the one entry that out_ may hold after each case. The SoundFonts made below go to
  // root_ instead, so that they do not upset that check.
  fs::create_directory(out_ / "taken.svg");
  const fs::path notSoundFont = root_ / "notes.sf2";
  std::ofstream(notSoundFont) << "plain text";
  const std::string missingSoundFont = (root_ / "missing.sf2").string();
  // The system's SoundFont cut short, as by an interrupted copy.
  const std::optional<std::string> systemSoundFont = FindGeneralMidiSoundFont();
  // The optional is dereferenced just below, so the test has to end here if no SoundFont is
  // installed.
  ASSERT_TRUE(systemSoundFont.has_value());
  const fs::path cutShort = root_ / "cut-short.sf2";
  {
    std::ifstream in(*systemSoundFont, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeping the first third leaves the start of the file intact, so the expected complaint is
    // that it is cut short and not that it is no SoundFont. The temporary stream closes with the
    // statement, before any case uses the file.
    std::ofstream(cutShort, std::ios::binary)
        .write(whole.data(), static_cast<std::streamsize>(whole.size() / 3));
  }
  const std::string out = out_.string();
  // Each case is a full argument list. Several put a good output such as a.mid beside the bad
  // argument: nothing may be written for it either, so the program has to find the fault before it
  // writes its first file.
  const struct {
    const char* what;
    std::vector<std::string> args;
    // Parts of the error line, each searched for on its own, so their order in the message does
    // not matter.
    std::vector<std::string> mentions;
  } cases[] = {
      {"no argument", {}, {"no output file given"}},
      {"unknown option", {"--loud", out + "/a.mid"}, {"'--loud'", "unknown option"}},
      {"soundfont without a path", {out + "/a.wav", "--soundfont"}, {"--soundfont needs a PATH"}},
      {"unknown extension", {out + "/song.txt"}, {"song.txt", "unknown file type"}},
      {"no extension", {out + "/song"}, {"/song:", "unknown file type"}},
      {"one bad name among good ones",
       {out + "/a.mid", out + "/b.svg", out + "/c.mp4"},
       {"c.mp4", "unknown file type"}},
      {"missing SoundFont",
       {out + "/a.mid", "--soundfont", missingSoundFont, out + "/b.wav"},
       {missingSoundFont, "cannot read SoundFont", "No such file or directory"}},
      {"SoundFont that is a folder",
       {"--soundfont", root_.string(), out + "/b.flac"},
       {root_.string(), "cannot read SoundFont", "Is a directory"}},
      {"file that is no SoundFont",
       {"--soundfont", notSoundFont.string(), out + "/b.wav"},
       {notSoundFont.string(), "not a SoundFont"}},
      {"folder that does not exist",
       {out + "/missing/song.mid"},
       {"missing/song.mid", "cannot write", "No such file or directory"}},
      {"audio into a folder that does not exist",
       {out + "/missing/song.wav"},
       {"missing/song.wav", "cannot write", "No such file or directory"}},
      {"a page with a missing SoundFont",
       {"--soundfont", missingSoundFont, out + "/song.html"},
       {missingSoundFont, "cannot read SoundFont"}},
      {"a page with a SoundFont cut short",
       {out + "/a.mid", "--soundfont", cutShort.string(), out + "/song.html"},
       {cutShort.string(), "SoundFont file cut short"}},
      {"a page without normalizing, with a SoundFont cut short",
       {"--no-normalize", "--soundfont", cutShort.string(), out + "/song.html"},
       {cutShort.string(), "SoundFont file cut short"}},
      {"target that is a folder",
       {out + "/taken.svg"},
       {"taken.svg", "cannot write", "Is a directory"}},
      {"missing SoundFont and no recording",
       {"--soundfont", missingSoundFont, out + "/a.mid"},
       {missingSoundFont, "cannot read SoundFont", "No such file or directory"}},
      {"standard output without a format", {"-"}, {"standard output", "unknown file type"}},
      {"standard output twice",
       {"--format", "mid", "-", "-"},
       {"standard output ('-') given more than once"}},
      {"unknown format", {"--format", "aiff", "-"}, {"--format 'aiff'"}},
      {"sample rate that is no number", {"--sample-rate", "fast", out + "/a.wav"}, {"'fast'"}},
      {"sample rate out of range", {"--sample-rate=4000", out + "/a.wav"}, {"4000", "outside"}},
      {"loudness out of range", {"--loudness", "3", out + "/a.wav"}, {"--loudness 3", "outside"}},
      {"loudness without normalizing",
       {"--loudness", "-20", "--no-normalize", out + "/a.wav"},
       {"--no-normalize"}},
  };
  // All cases share out_, so a file left behind by one also fails those after it. The label in
  // what tells them apart in the log.
  for (const auto& c : cases) {
    const Outcome outcome = Export(c.args);
    EXPECT_EQ(outcome.status, 2) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << c.what;
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix without scanning the rest.
    EXPECT_EQ(outcome.err.rfind("velmora-export: ", 0), 0u) << c.what << ": " << outcome.err;
    for (const std::string& part : c.mentions) {
      EXPECT_NE(outcome.err.find(part), std::string::npos)
          << c.what << ": \"" << part << "\" missing from " << outcome.err;
    }
    // The whole set of names is compared, so a leftover under any name fails too, not just a
    // finished output file.
    EXPECT_EQ(OutEntries(), std::set<std::string>{"taken.svg"}) << c.what;
    // The set shows only that taken.svg is still there; this shows that nothing was put inside it.
    EXPECT_TRUE(fs::is_empty(out_ / "taken.svg")) << c.what;
  }
}

// Output that cannot be delivered must not end in success: with standard output closed or full,
// the status is 2 and the system's reason follows a fixed text on standard error.
TEST_F(ExportProgram, HelpAndVersionThatCannotBeWrittenFail) {
  const struct {
    const char* option;
    Output output;
    const char* reason;
  } cases[] = {
      {"--help", Output::Closed, "Bad file descriptor"},
      {"--help", Output::Full, "No space left on device"},
      {"--version", Output::Closed, "Bad file descriptor"},
      {"--version", Output::Full, "No space left on device"},
  };
  for (const auto& c : cases) {
    // Run takes the whole command line, program first, and the state of standard output, whereas
    // Export is given the arguments alone.
    const Outcome outcome = Run({PROGRAM, c.option}, c.output);
    EXPECT_EQ(outcome.status, 2) << c.option << ", " << c.reason;
    // The entire text is compared here, so anything printed besides this one line fails.
    EXPECT_EQ(outcome.err,
              std::string("velmora-export: cannot write to standard output: ") + c.reason + "\n");
  }
}

// Asked for, help and version are results and not errors: status 0, nothing on standard error and
// no file made.
TEST_F(ExportProgram, HelpAndVersionGoToStandardOutput) {
  const Outcome help = Export({"--help"});
  EXPECT_EQ(help.status, 0);
  // Only the opening of the help is fixed, so its options can change without touching this test.
  // The version line further down is compared in full, newline included.
  EXPECT_EQ(help.out.rfind("Usage: velmora-export", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const Outcome version = Export({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("velmora-export ") + VELMORA_EXPORT_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(OutEntries().empty());
}

}  // namespace
