#pragma once
// velmora-export run as a program, its files read back by readers of its own: mido for the MIDI
// file, libsndfile for the recordings, Python's XML parser for the piano roll. What the tests of
// each kind of file share: the program, the readers, the song's events, and the fixture that runs
// them in a folder of its own.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "arranger/arranger.h"
#include "export/audio/audio_render.h"
#include "export/audio/loudness.h"
#include "export/song/instruments.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"
#include "tests/support/child_process.h"
#include "tests/support/error_of.h"

namespace fs = std::filesystem;

inline const std::string PROGRAM = VELMORA_EXPORT_PROGRAM;
inline const std::string PYTHON = "/usr/bin/python3";
inline const std::string FFMPEG = FFMPEG_PROGRAM;
inline const std::string FFPROBE = FFPROBE_PROGRAM;
inline const fs::path SCRIPTS = VELMORA_EXPORT_TEST_SCRIPTS;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The song exactly as the player sends it; every expectation below comes from this list.
inline const std::vector<MidiEvent>& SongEvents() {
  static const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  return events;
}

inline std::set<int32_t> ChannelsWithNotes(const std::vector<MidiEvent>& events) {
  std::set<int32_t> channels;
  for (const MidiEvent& event : events) {
    if (event.status == NOTE_ON) {
      channels.insert(event.channel);
    }
  }
  return channels;
}

inline int32_t LastTime(const std::vector<MidiEvent>& events) {
  int32_t last = 0;
  for (const MidiEvent& event : events) {
    last = std::max(last, event.time);
  }
  return last;
}

inline auto Fields(const MidiEvent& e) {
  return std::tuple(e.time, e.status, e.data1, e.data2, e.channel);
}

class ExportProgram : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.Path().empty());
    root_ = folder_.Path();
    out_ = root_ / "out";
    fs::create_directory(out_);
    fs::create_directory(root_ / "capture");
  }

  // Where a child's standard output goes.
  enum class Output { Captured, Closed, Full };

  // Starts a program with its output captured outside the folder the exporter writes to (or
  // standard output closed, or on /dev/full).
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args,
                                      Output output = Output::Captured) const {
    ChildOptions options;
    options.arguments = std::move(args);
    options.stdoutPath = output == Output::Full ? "/dev/full" : (root_ / "capture" / "stdout");
    options.closeStdout = output == Output::Closed;
    options.stderrPath = root_ / "capture" / "stderr";
    auto child = std::make_unique<ChildProcess>(options);
    EXPECT_TRUE(child->Started()) << "cannot start " << options.arguments[0];
    return child;
  }

  Outcome Finish(ChildProcess& child) const {
    Outcome outcome;
    const std::optional<ChildEnd> end = child.WaitFor(CHILD_LIMIT);
    EXPECT_TRUE(end) << "still running after " << CHILD_LIMIT.count() << " s";
    outcome.status = end && end->exited ? end->code : -1;
    outcome.out = ReadFile(root_ / "capture" / "stdout");
    outcome.err = ReadFile(root_ / "capture" / "stderr");
    return outcome;
  }

  Outcome Run(std::vector<std::string> args, Output output = Output::Captured) const {
    return Finish(*Start(std::move(args), output));
  }

  // Runs the exporter with a terminal `columns` wide (0: of unknown width) as its standard
  // output and error; `out` gets all it printed there.
  Outcome ExportOnTerminal(std::vector<std::string> args, unsigned short columns = 0) const {
    PseudoTerminal terminal(columns);
    Outcome outcome;
    if (!terminal.Opened()) {
      ADD_FAILURE() << "cannot open a pseudo-terminal";
      return outcome;
    }
    args.insert(args.begin(), PROGRAM);
    ChildOptions options;
    options.arguments = std::move(args);
    options.stdoutPath = terminal.Path();
    options.stderrPath = terminal.Path();
    ChildProcess child(options);
    outcome.out = terminal.ReadUntilEnd(child);
    const std::optional<ChildEnd> end = child.WaitFor(std::chrono::seconds(0));
    outcome.status = end && end->exited ? end->code : -1;
    return outcome;
  }

  Outcome Export(std::vector<std::string> args) const {
    args.insert(args.begin(), PROGRAM);
    return Run(args);
  }

  // Runs a reader script and returns its lines; the reader must succeed.
  std::vector<std::string> Read(const char* script, const fs::path& file) const {
    const Outcome outcome = Run({PYTHON, (SCRIPTS / script).string(), file.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return Lines(outcome.out);
  }

  std::set<std::string> OutEntries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  void ExpectQuietSuccess(const Outcome& outcome) const {
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
  }

  // Longer than any export of the song takes on a busy machine.
  static constexpr std::chrono::seconds CHILD_LIMIT{600};

  TemporaryDirectory folder_;
  fs::path root_;
  fs::path out_;
};

// ---- Shared by the recordings and the renders of a call ----

struct Sound {
  SF_INFO info{};
  std::vector<float> samples;  // interleaved
};

inline Sound ReadSound(const fs::path& path) {
  Sound sound;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
  if (file == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return sound;
  }
  sound.samples.resize(static_cast<size_t>(sound.info.frames * sound.info.channels));
  EXPECT_EQ(sf_readf_float(file, sound.samples.data(), sound.info.frames), sound.info.frames);
  sf_close(file);
  return sound;
}

inline double Rms(const std::vector<float>& samples) {
  double energy = 0;
  for (const float sample : samples) {
    energy += static_cast<double>(sample) * sample;
  }
  return std::sqrt(energy / static_cast<double>(std::max<size_t>(1, samples.size())));
}

inline double SongSeconds() {
  return (LastTime(SongEvents()) + AUDIO_TAIL_MS) / 1000.0;
}

// The name the MIDI file and the roll give a channel's instrument.
inline std::string ExpectedTrackName(int32_t channel) {
  if (channel == DRUM_CHANNEL) {
    return "Drums";
  }
  const Song song = BuildFullOrchestra();
  const auto program = song.programs.find(channel);
  return GeneralMidiProgramName(program == song.programs.end() ? 0 : program->second);
}
