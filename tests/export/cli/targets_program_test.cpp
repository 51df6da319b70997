// velmora-export run as a program: where the files go: signals, links, devices, pipes, the terminal
// and the renders of a call.
#include "tests/export/cli/export_program.h"

namespace {

// ---- Where the files go ----

// The exporter's open file descriptors that point into `folder`, as the kernel names them.
std::vector<std::string> OpenFilesIn(pid_t pid, const fs::path& folder) {
  std::vector<std::string> open;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().rfind(folder.string() + "/", 0) == 0) {
      open.push_back(target.string());
    }
  }
  return open;
}

TEST_F(ExportProgram, SignalDuringARenderLeavesNothingAndTheOldFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const char* name : {"song.wav", "song.flac"}) {
      const std::string what = std::string(strsignal(signal)) + ", " + name;
      const fs::path target = out_ / name;
      std::ofstream(target) << "the earlier recording";
      const std::unique_ptr<ChildProcess> exporter = Start({PROGRAM, target.string()});
      ASSERT_TRUE(exporter->Started());
      // Rendering has begun once the new file is open beside the target.
      bool rendering = false;
      for (int wait = 0; wait < 3000 && !rendering; ++wait) {
        rendering = !OpenFilesIn(exporter->Pid(), out_).empty();
        if (!rendering) {
          usleep(10000);
        }
      }
      EXPECT_TRUE(rendering) << what;
      const ChildEnd end = exporter->Signal(signal);
      EXPECT_TRUE(!end.exited && end.code == signal)
          << what << ": ended with " << (end.exited ? "status " : "signal ") << end.code;
      EXPECT_EQ(OutEntries(), std::set<std::string>{name}) << what;
      EXPECT_EQ(ReadFile(target), "the earlier recording") << what;
      fs::remove(target);
    }
  }
}

TEST_F(ExportProgram, TargetsAreWrittenAsTheUsualToolsWriteThem) {
  const std::string expected = [&] {
    const fs::path reference = root_ / "reference.mid";
    EXPECT_EQ(Export({reference.string()}).status, 0);
    return ReadFile(reference);
  }();
  ASSERT_FALSE(expected.empty());

  // Through a symbolic link: the link stays, the file it names is replaced.
  fs::create_directory(out_ / "real");
  std::ofstream(out_ / "real" / "song.mid") << "old";
  fs::create_symlink("real/song.mid", out_ / "link.mid");
  ExpectQuietSuccess(Export({(out_ / "link.mid").string()}));
  EXPECT_TRUE(fs::is_symlink(out_ / "link.mid"));
  EXPECT_EQ(ReadFile(out_ / "real" / "song.mid"), expected);

  // An existing file keeps its permission bits.
  const fs::path kept = out_ / "kept.midi";
  std::ofstream(kept) << "old";
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  ExpectQuietSuccess(Export({kept.string()}));
  EXPECT_EQ(ReadFile(kept), expected);
  struct stat info {};
  ASSERT_EQ(stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A name of 250 bytes, near the most a folder entry may have.
  const std::string longName = std::string(246, 'x') + ".mid";
  ExpectQuietSuccess(Export({(out_ / longName).string()}));
  EXPECT_EQ(ReadFile(out_ / longName), expected);

  // A FIFO is written in place, for its reader.
  const fs::path fifo = out_ / "pipe.mid";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::unique_ptr<ChildProcess> writer = Start({PROGRAM, fifo.string()});
  const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string received;
  char buffer[4096];
  for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<size_t>(got));
  }
  close(reader);
  ExpectQuietSuccess(Finish(*writer));
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(fs::is_fifo(fifo));

  EXPECT_EQ(OutEntries(),
            (std::set<std::string>{"kept.midi", "link.mid", "pipe.mid", "real", longName}));
}

TEST_F(ExportProgram, StandardOutputFeedsAPipe) {
  // The same recording, once into a file and once through a pipe into ffmpeg; both decoded.
  const fs::path file = out_ / "song.wav";
  ExpectQuietSuccess(Export({file.string()}));
  const Outcome fromFile = Run({FFMPEG, "-v", "error", "-i", file.string(), "-f", "s16le", "-"});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  const fs::path status = root_ / "capture" / "exporter-status";
  const Outcome fromPipe =
      Run({"/bin/sh", "-c",
           "{ \"$0\" --format wav -; echo $? >\"$1\"; } | \"$2\" -v error -f wav -i - -f s16le -",
           PROGRAM, status.string(), FFMPEG});
  EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
  EXPECT_EQ(ReadFile(status), "0\n");
  EXPECT_NEAR(static_cast<double>(fromPipe.out.size() / 4), SongSeconds() * 44100, 64);
  EXPECT_TRUE(fromPipe.out == fromFile.out) << "the piped recording differs from the file";
  EXPECT_EQ(OutEntries(), std::set<std::string>{"song.wav"});
}

TEST_F(ExportProgram, ProgressFitsANarrowTerminal) {
  const fs::path file = out_ / "a-name-too-long-for-the-line.flac";
  const Outcome watched = ExportOnTerminal({file.string()}, 40);
  EXPECT_EQ(watched.status, 0);
  std::vector<std::string> lines;
  std::istringstream in(watched.out);
  for (std::string line; std::getline(in, line, '\r');) {
    lines.push_back(line);
  }
  ASSERT_GT(lines.size(), 2u) << watched.out;
  EXPECT_EQ(lines.back(), "\033[K");
  lines.pop_back();
  for (const std::string& line : lines) {
    if (line.empty()) {
      continue;
    }
    EXPECT_LT(line.size(), 40u) << line;
    EXPECT_EQ(line.rfind("velmora-export: rendering ...", 0), 0u) << line;
  }
  EXPECT_NE(watched.out.find("....flac 100%"), std::string::npos) << watched.out;
}

// One call with several recordings renders once for each sample rate, the rates side by side
// under one progress line, and each file holds what a call with it alone writes. A rate
// that Opus cannot take gives way, for the .opus file, to the nearest it can.
TEST_F(ExportProgram, OneRenderPerSampleRateServesEveryRecording) {
  const std::vector<std::string> names = {"song.flac", "song.opus", "song.mp3"};
  std::vector<std::string> args = {"--sample-rate", "44100"};
  for (const std::string& name : names) {
    args.push_back((out_ / "together" / name).string());
  }
  fs::create_directory(out_ / "together");
  fs::create_directory(out_ / "alone");
  const Outcome watched = ExportOnTerminal(args);
  ASSERT_EQ(watched.status, 0) << watched.out;
  // The renders of both rates run side by side under one progress line naming every recording.
  const std::string together = (out_ / "together").string() + "/";
  const std::string line =
      "rendering " + together + "song.flac, " + together + "song.opus, " + together + "song.mp3 ";
  size_t finished = 0;
  for (size_t at = 0; (at = watched.out.find("100%\r\033[K", at)) != std::string::npos; ++at) {
    ++finished;
  }
  EXPECT_EQ(finished, 1u) << watched.out;
  EXPECT_NE(watched.out.find(line + "100%"), std::string::npos) << watched.out;

  for (const std::string& name : names) {
    ExpectQuietSuccess(Export({"--sample-rate", "44100", (out_ / "alone" / name).string()}));
  }
  const struct {
    const char* name;
    int rate;
  } decoded[] = {{"song.flac", 44100}, {"song.opus", 48000}, {"song.mp3", 44100}};
  for (const auto& c : decoded) {
    const Sound fromCall = ReadSound(out_ / "together" / c.name);
    const Sound alone = ReadSound(out_ / "alone" / c.name);
    EXPECT_EQ(fromCall.info.samplerate, c.rate) << c.name;
    EXPECT_NEAR(static_cast<double>(fromCall.info.frames) / c.rate, SongSeconds(), 0.1) << c.name;
    EXPECT_GT(Rms(fromCall.samples), 0.02) << c.name;
    // Compared whole but not printed: a difference would fill the log.
    EXPECT_TRUE(fromCall.samples == alone.samples) << c.name << " differs from its call alone";
  }
}

}  // namespace
