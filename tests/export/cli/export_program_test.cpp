// velmora-export run as a program, its files read back by readers of its own: mido for the MIDI
// file, libsndfile for the recordings, Python's XML parser for the piano roll.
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

namespace {

namespace fs = std::filesystem;

// The exporter, the ffmpeg tools and the script folder arrive as macros defined outside the code,
// while the Python interpreter is taken from a fixed place.
const std::string PROGRAM = VELMORA_EXPORT_PROGRAM;
const std::string PYTHON = "/usr/bin/python3";
const std::string FFMPEG = FFMPEG_PROGRAM;
const std::string FFPROBE = FFPROBE_PROGRAM;
const fs::path SCRIPTS = VELMORA_EXPORT_TEST_SCRIPTS;

// What is left of a finished child. A status of -1 means that it did not exit by itself: it was
// ended by a signal, was still running at the time limit, or never had a terminal to run on.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A newline at the end of the text adds no empty last line, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The song exactly as the player sends it; every expectation below comes from this list.
const std::vector<MidiEvent>& SongEvents() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid and
  // every test compares against the same list.
  static const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  return events;
}

// The set is sorted, and the MIDI test relies on that order when it pairs tracks with channels.
std::set<int32_t> ChannelsWithNotes(const std::vector<MidiEvent>& events) {
  std::set<int32_t> channels;
  for (const MidiEvent& event : events) {
    if (event.status == NOTE_ON) {
      channels.insert(event.channel);
    }
  }
  return channels;
}

// Looks at every event instead of taking the last one, so it does not depend on the list's order.
// An empty list gives 0.
int32_t LastTime(const std::vector<MidiEvent>& events) {
  int32_t last = 0;
  for (const MidiEvent& event : events) {
    last = std::max(last, event.time);
  }
  return last;
}

// Packs the fields into a tuple of copies, so that one EXPECT_EQ compares all five and a failure
// reports them together.
auto Fields(const MidiEvent& e) {
  return std::tuple(e.time, e.status, e.data1, e.data2, e.channel);
}

// Gives each test a folder with two parts: `out_` for what the exporter writes, and "capture" for
// the streams of its children. Keeping them apart lets OutEntries() show stray files of the
// exporter alone. Run() is Start() followed by Finish(). The children started this way share the
// same two capture files, so one has to be finished before the next is started.
class ExportProgram : public testing::Test {
 protected:
  void SetUp() override {
    // Stops here if there is no folder: with an empty root the paths below would be relative and
    // land in the current directory.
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
    // An ASSERT needs a function returning void, so callers that cannot go on without the child
    // check Started() themselves.
    EXPECT_TRUE(child->Started()) << "cannot start " << options.arguments[0];
    return child;
  }

  Outcome Finish(ChildProcess& child) const {
    Outcome outcome;
    const std::optional<ChildEnd> end = child.WaitFor(CHILD_LIMIT);
    EXPECT_TRUE(end) << "still running after " << CHILD_LIMIT.count() << " s";
    // Exit status 2 comes back as 2. A child killed by a signal has a `code` too, but that is the
    // signal's number, so it is turned into -1 and cannot be mistaken for a status.
    outcome.status = end && end->exited ? end->code : -1;
    // The streams are read only after the wait, when the child has written all it will write.
    outcome.out = ReadFile(root_ / "capture" / "stdout");
    outcome.err = ReadFile(root_ / "capture" / "stderr");
    return outcome;
  }

  Outcome Run(std::vector<std::string> args, Output output = Output::Captured) const {
    // The temporary pointer from Start() lives until the end of this full expression, so the child
    // object exists throughout the wait.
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
    // Both streams go to the one terminal, so `err` stays empty in the returned outcome.
    options.stdoutPath = terminal.Path();
    options.stderrPath = terminal.Path();
    ChildProcess child(options);
    // The terminal has to be drained while the child runs, because it buffers only a limited
    // amount and a child writing to a full one would block.
    outcome.out = terminal.ReadUntilEnd(child);
    // A zero wait suffices to collect the status, since the reading above has already lasted to
    // the child's end. A child still running here is reported as -1.
    const std::optional<ChildEnd> end = child.WaitFor(std::chrono::seconds(0));
    outcome.status = end && end->exited ? end->code : -1;
    return outcome;
  }

  Outcome Export(std::vector<std::string> args) const {
    // The program's path goes first because the argument list includes the name of the program to
    // start.
    args.insert(args.begin(), PROGRAM);
    return Run(args);
  }

  // Runs a reader script and returns its lines; the reader must succeed.
  std::vector<std::string> Read(const char* script, const fs::path& file) const {
    // The reader writes to the same capture files as the exporter did. An earlier Outcome is not
    // affected, since it holds its own copy of the text.
    const Outcome outcome = Run({PYTHON, (SCRIPTS / script).string(), file.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return Lines(outcome.out);
  }

  // Lists names without their folder and does not descend, so a subfolder shows up as a single
  // entry.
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

// ---- The MIDI file ----

struct MidiTrack {
  // Kept as a list, like the tempos and signatures, so that a missing or repeated entry shows in
  // the comparison and is not silently overwritten.
  std::vector<std::string> names;
  std::vector<std::pair<int64_t, int64_t>> tempos;             // tick, microseconds
  std::vector<std::tuple<int64_t, int, int>> timeSignatures;   // tick, numerator, denominator
  std::vector<std::pair<int64_t, std::string>> keySignatures;  // tick, key
  // Kinds of meta event the tests do not know are only counted; the MIDI test wants none of them.
  size_t otherMetaEvents = 0;
  std::vector<MidiEvent> messages;  // times in ms
};

// `declaredTracks` is the number given on the dump's "file" line and `tracks` holds those that
// followed, so a disagreement between the two can be noticed.
struct MidiDump {
  int format = -1;
  int ticksPerQuarter = 0;
  size_t declaredTracks = 0;
  std::vector<MidiTrack> tracks;
};

// Ticks back to the list's milliseconds at 568 ms per quarter; only whole milliseconds count.
int32_t TicksToMs(int64_t tick, int ticksPerQuarter) {
  // With 480 ticks to the quarter, tick 120 gives 68160 / 480 = 142 ms exactly. Tick 1 gives 568,
  // which leaves a remainder of 88 and fails the check below.
  const int64_t scaled = tick * 568;
  EXPECT_EQ(scaled % ticksPerQuarter, 0) << "tick " << tick << " is not a whole millisecond";
  return static_cast<int32_t>(scaled / ticksPerQuarter);
}

// Turns the reader script's lines into a MidiDump. The "file" line must come before any message,
// because it supplies the ticks per quarter that TicksToMs divides by. Each "track" line opens a
// track, and the lines after it go to the latest one. Unknown kinds are skipped.
MidiDump ParseMidiDump(const std::vector<std::string>& lines) {
  MidiDump dump;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    int64_t tick = 0;
    in >> kind;
    if (kind == "file") {
      in >> dump.format >> dump.ticksPerQuarter >> dump.declaredTracks;
      continue;
    }
    if (kind == "track") {
      dump.tracks.emplace_back();
      continue;
    }
    // back() on an empty vector is undefined, so a line that arrives too early is reported and
    // dropped.
    if (dump.tracks.empty()) {
      ADD_FAILURE() << "line before any track: " << line;
      continue;
    }
    MidiTrack& track = dump.tracks.back();
    in >> tick;
    if (kind == "name") {
      std::string name;
      // Takes the rest of the line, since an instrument's name may contain spaces; std::ws removes
      // the blank in front of it.
      std::getline(in >> std::ws, name);
      track.names.push_back(name);
    } else if (kind == "tempo") {
      int64_t tempo = 0;
      in >> tempo;
      track.tempos.emplace_back(tick, tempo);
    } else if (kind == "timesig") {
      int numerator = 0;
      int denominator = 0;
      in >> numerator >> denominator;
      track.timeSignatures.emplace_back(tick, numerator, denominator);
    } else if (kind == "keysig") {
      std::string key;
      in >> key;
      track.keySignatures.emplace_back(tick, key);
    } else if (kind == "meta") {
      ++track.otherMetaEvents;
    } else if (kind == "message") {
      std::vector<int> bytes;
      for (int byte = 0; in >> byte;) {
        bytes.push_back(byte);
      }
      bytes.resize(3, 0);  // a program change has one data byte; the list keeps 0 for the second
      // A MIDI status byte carries the kind and the channel together: 0x99 is split into status
      // 0x90 and channel 9, the way MidiEvent holds them.
      track.messages.push_back(
          {TicksToMs(tick, dump.ticksPerQuarter), static_cast<uint8_t>(bytes[0] & 0xF0),
           static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(bytes[2]), bytes[0] & 0x0F});
    }
  }
  return dump;
}

// A channel for which the song sets no program is expected to carry the name of program 0.
std::string ExpectedTrackName(int32_t channel) {
  if (channel == DRUM_CHANNEL) {
    return "Drums";
  }
  const Song song = BuildFullOrchestra();
  const auto program = song.programs.find(channel);
  return GeneralMidiProgramName(program == song.programs.end() ? 0 : program->second);
}

TEST_F(ExportProgram, MidiFileHoldsTheEventList) {
  const fs::path file = out_ / "song.mid";
  ExpectQuietSuccess(Export({file.string()}));
  const MidiDump dump = ParseMidiDump(Read("dump_midi.py", file));

  const std::vector<MidiEvent>& events = SongEvents();
  const std::set<int32_t> noteChannels = ChannelsWithNotes(events);
  EXPECT_EQ(dump.format, 1);
  // At 480 ticks per quarter a sixteenth of 142 ms is 120 ticks, so the song's grid falls on whole
  // ticks.
  EXPECT_EQ(dump.ticksPerQuarter, 480);
  // One track for tempo and signatures, plus one for each channel that plays. This must hold
  // before going on, because the loop below steps through the channels along with the tracks and
  // would otherwise run past the set's end.
  ASSERT_EQ(dump.tracks.size(), 1 + noteChannels.size());
  EXPECT_EQ(dump.declaredTracks, dump.tracks.size());

  const MidiTrack& conductor = dump.tracks.front();
  // A tempo is given in microseconds per quarter note: four sixteenths of 142 ms are 568 ms, or
  // 568000.
  EXPECT_EQ(conductor.tempos, (std::vector<std::pair<int64_t, int64_t>>{{0, 568000}}));
  EXPECT_EQ(conductor.timeSignatures, (std::vector<std::tuple<int64_t, int, int>>{{0, 4, 4}}));
  EXPECT_EQ(conductor.keySignatures, (std::vector<std::pair<int64_t, std::string>>{{0, "B"}}));
  EXPECT_EQ(conductor.names, std::vector<std::string>{"Velmora"});
  // The first track may carry messages, but only for channels that never play a note and so have
  // no track of their own.
  for (const MidiEvent& message : conductor.messages) {
    EXPECT_EQ(noteChannels.count(message.channel), 0u) << "channel " << message.channel;
  }

  // One track per playing channel, in channel order, named after its instrument.
  auto channel = noteChannels.begin();
  // Starts at 1 to pass over the first track; `channel` moves in step, which works because the set
  // is in ascending order.
  for (size_t t = 1; t < dump.tracks.size(); ++t, ++channel) {
    const MidiTrack& track = dump.tracks[t];
    EXPECT_EQ(track.names, std::vector<std::string>{ExpectedTrackName(*channel)}) << "track " << t;
    EXPECT_TRUE(track.tempos.empty() && track.timeSignatures.empty() && track.keySignatures.empty())
        << "track " << t;
    for (const MidiEvent& message : track.messages) {
      EXPECT_EQ(message.channel, *channel) << "track " << t;
    }
  }

  // Every message of the list, each channel's in list order, at its exact time.
  std::map<int32_t, std::vector<MidiEvent>> fromFile;
  // Sorted out by channel because separate tracks keep no common order: messages of two channels
  // at the same time may be read back either way round.
  std::map<int32_t, std::vector<MidiEvent>> fromList;
  size_t messageCount = 0;
  for (const MidiTrack& track : dump.tracks) {
    for (const MidiEvent& message : track.messages) {
      fromFile[message.channel].push_back(message);
      ++messageCount;
    }
  }
  for (const MidiEvent& event : events) {
    fromList[event.channel].push_back(event);
  }
  EXPECT_EQ(messageCount, events.size());
  for (const MidiTrack& track : dump.tracks) {
    EXPECT_EQ(track.otherMetaEvents, 0u);
  }
  ASSERT_EQ(fromFile.size(), fromList.size());
  for (const auto& [ch, expected] : fromList) {
    // For a channel absent from the file, operator[] creates an empty list, which then fails the
    // size check.
    const std::vector<MidiEvent>& actual = fromFile[ch];
    ASSERT_EQ(actual.size(), expected.size()) << "channel " << ch;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(Fields(actual[i]), Fields(expected[i])) << "channel " << ch << ", message " << i;
    }
  }
}

// ---- The recordings ----

struct Sound {
  // Zeroed because libsndfile wants the format field to be 0 when a file is opened for reading.
  SF_INFO info{};
  std::vector<float> samples;  // interleaved
};

Sound ReadSound(const fs::path& path) {
  Sound sound;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
  if (file == nullptr) {
    // With no file handle to ask, sf_strerror(nullptr) gives the error of the failed open.
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return sound;
  }
  // A frame is one sample for each channel, so a stereo file of 1000 frames needs room for 2000
  // floats.
  sound.samples.resize(static_cast<size_t>(sound.info.frames * sound.info.channels));
  EXPECT_EQ(sf_readf_float(file, sound.samples.data(), sound.info.frames), sound.info.frames);
  sf_close(file);
  return sound;
}

// The drums' beat as the list has it: the most common gap between successive drum strokes.
int32_t DrumPulseMs(const std::vector<MidiEvent>& events) {
  std::vector<int32_t> strokes;
  for (const MidiEvent& event : events) {
    // Several drums struck at one time count as a single stroke. Only the latest stroke is
    // compared, so this relies on the events being in time order.
    if (event.status == NOTE_ON && event.channel == DRUM_CHANNEL &&
        (strokes.empty() || strokes.back() != event.time)) {
      strokes.push_back(event.time);
    }
  }
  std::map<int32_t, int> gaps;
  for (size_t i = 1; i < strokes.size(); ++i) {
    ++gaps[strokes[i] - strokes[i - 1]];
  }
  // Strokes at 0, 284, 568 and 710 ms give the gap 284 twice and 142 once, so the result is 284.
  // On a tie the shortest gap wins, as the map is sorted and max_element keeps the first maximum.
  // Fewer than two strokes give 0.
  const auto common = std::max_element(
      gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return common == gaps.end() ? 0 : common->first;
}

// The beat heard in a recording: the lag, within `lowMs`..`highMs`, at which the onsets of its
// loudness envelope repeat best. The signal is differenced first, so the sharp attacks of the
// drums stand out from the low, long notes; then the loudness is taken over 20 ms every 5 ms,
// its rises kept as onsets and their autocorrelation searched.
double HeardPulseMs(const Sound& sound, double lowMs, double highMs) {
  const int rate = sound.info.samplerate;
  const int channels = sound.info.channels;
  const size_t frames = sound.samples.size() / static_cast<size_t>(channels);
  std::vector<double> sharp(frames, 0.0);
  double previous = 0;
  for (size_t f = 0; f < frames; ++f) {
    double mono = 0;
    for (int c = 0; c < channels; ++c) {
      // The channels are added without averaging. The scale does not matter here, since only the
      // position of the best lag is returned.
      mono += sound.samples[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
    }
    sharp[f] = mono - previous;
    previous = mono;
  }
  // At 44100 Hz the window is 882 frames and the hop 220, because 220.5 is cut down. Neighbouring
  // windows overlap by three quarters.
  const size_t window = static_cast<size_t>(rate / 50);
  const size_t hop = static_cast<size_t>(rate / 200);
  std::vector<double> loudness;
  // Only whole windows are measured, so a recording shorter than one window yields no loudness
  // values and in the end a lag of 0.
  for (size_t start = 0; start + window <= frames; start += hop) {
    double energy = 0;
    for (size_t f = start; f < start + window; ++f) {
      energy += sharp[f] * sharp[f];
    }
    loudness.push_back(std::sqrt(energy / static_cast<double>(window)));
  }
  std::vector<double> onsets;
  for (size_t i = 1; i < loudness.size(); ++i) {
    onsets.push_back(std::max(0.0, loudness[i] - loudness[i - 1]));
  }
  double mean = 0;
  for (const double o : onsets) {
    mean += o;
  }
  mean /= static_cast<double>(std::max<size_t>(1, onsets.size()));
  // With the mean taken off, a product is positive where both onsets are above or both below
  // average. Left in, the mean would add to the score at every lag and flatten the peak.
  for (double& o : onsets) {
    o -= mean;
  }
  // Worked out from the rounded hop, not from the nominal 5 ms: 220 frames at 44100 Hz last 4.989
  // ms, and over a long lag the difference would add up.
  const double hopMs = 1000.0 * static_cast<double>(hop) / rate;
  double bestLag = 0;
  // Starts far below any real value because a correlation may be negative, and the first lag tried
  // must still be accepted.
  double best = -1e300;
  for (size_t lag = static_cast<size_t>(lowMs / hopMs);
       lag <= static_cast<size_t>(highMs / hopMs) && lag < onsets.size(); ++lag) {
    double sum = 0;
    for (size_t i = 0; i + lag < onsets.size(); ++i) {
      sum += onsets[i] * onsets[i + lag];
    }
    // Divided by the number of pairs, as a longer lag has fewer of them and would score lower for
    // that reason alone. The loop's bound on `lag` keeps the divisor above zero.
    const double correlation = sum / static_cast<double>(onsets.size() - lag);
    if (correlation > best) {
      best = correlation;
      bestLag = static_cast<double>(lag) * hopMs;
    }
  }
  return bestLag;
}

TEST_F(ExportProgram, RecordingsReadBack) {
  const fs::path wav = out_ / "song.wav";
  const fs::path flac = out_ / "song.flac";
  // Quiet when nobody watches; a percentage on one rewritten line, wiped at the end, on a
  // terminal.
  ExpectQuietSuccess(Export({wav.string()}));
  const Outcome watched = ExportOnTerminal({flac.string()});
  EXPECT_EQ(watched.status, 0);
  // The carriage return moves to the start of the line so that each update overwrites the one
  // before; "\033[K" then erases to the line's end.
  const std::string progress = "\rvelmora-export: rendering " + flac.string();
  EXPECT_EQ(watched.out.rfind(progress + " ", 0), 0u) << watched.out;
  EXPECT_NE(watched.out.find(progress + " 100%\r\033[K"), std::string::npos) << watched.out;
  // A newline would leave a progress line behind for each update.
  EXPECT_EQ(watched.out.find('\n'), std::string::npos) << watched.out;
  EXPECT_EQ(OutEntries(), (std::set<std::string>{"song.flac", "song.wav"}));

  const std::vector<MidiEvent>& events = SongEvents();
  // The tail after the last event is written here as 2000 ms, while SongSeconds() uses
  // AUDIO_TAIL_MS, so a change to the tail touches both places.
  const double expectedSeconds = (LastTime(events) + 2000) / 1000.0;
  const Sound fromWav = ReadSound(wav);
  const Sound fromFlac = ReadSound(flac);
  for (const Sound* sound : {&fromWav, &fromFlac}) {
    EXPECT_EQ(sound->info.samplerate, 44100);
    EXPECT_EQ(sound->info.channels, 2);
    // One repetition and the tail, give or take one of FluidSynth's 64-frame blocks.
    EXPECT_NEAR(static_cast<double>(sound->info.frames), expectedSeconds * 44100, 64);
  }
  // libsndfile packs the container and the sample encoding into one number; the mask leaves only
  // the container.
  EXPECT_EQ(fromWav.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
  EXPECT_EQ(fromFlac.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
  // Both hold the same 16-bit rendering; FLAC only packs it without loss.
  EXPECT_TRUE(fromWav.samples == fromFlac.samples);

  double energy = 0;
  for (const float sample : fromWav.samples) {
    energy += static_cast<double>(sample) * sample;
  }
  const double rms =
      std::sqrt(energy / static_cast<double>(std::max<size_t>(1, fromWav.samples.size())));
  EXPECT_GT(rms, 0.005) << "the recording is (nearly) silent";

  const int32_t pulse = DrumPulseMs(events);
  // A pulse of 0 would shrink the search range below to nothing.
  ASSERT_GT(pulse, 0) << "the song has no drum beat to hear";
  // The search stops short of half and twice the beat, which repeat along with it.
  EXPECT_NEAR(HeardPulseMs(fromWav, 0.6 * pulse, 1.4 * pulse), pulse, 10.0);
}

// The 16-bit samples of a WAV or FLAC file, interleaved, read with libsndfile.
std::vector<int16_t> ReadPcm16(const fs::path& path, SF_INFO& info) {
  info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return {};
  }
  std::vector<int16_t> samples(static_cast<size_t>(info.frames * info.channels));
  // Reading as short keeps the stored 16-bit values as they are, with no passage through floats,
  // so the caller can compare them exactly.
  EXPECT_EQ(sf_readf_short(file, samples.data(), info.frames), info.frames);
  sf_close(file);
  return samples;
}

double Rms(const std::vector<float>& samples) {
  double energy = 0;
  for (const float sample : samples) {
    energy += static_cast<double>(sample) * sample;
  }
  // The divisor is at least 1, so an empty recording gives 0, which the callers' checks for
  // silence then catch.
  return std::sqrt(energy / static_cast<double>(std::max<size_t>(1, samples.size())));
}

std::vector<float> AsFloats(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  // Copied, not cast, because a string's buffer need not be aligned for floats. Bytes left over
  // after the last whole float are dropped. The input is little-endian, so the machine has to be
  // as well.
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

double SongSeconds() {
  return (LastTime(SongEvents()) + AUDIO_TAIL_MS) / 1000.0;
}

TEST_F(ExportProgram, RecordingsAreMasteredToTheTargetLoudness) {
  // The two rows without options pin down the default target of -16 LUFS, and the third shows that
  // --loudness moves it.
  const struct {
    const char* name;
    std::vector<std::string> options;
    double lufs;
  } cases[] = {
      {"song.wav", {}, -16},
      {"song.flac", {}, -16},
      {"quieter.wav", {"--loudness", "-23"}, -23},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back((out_ / c.name).string());
    ExpectQuietSuccess(Export(args));
    const Sound sound = ReadSound(out_ / c.name);
    const auto loudness =
        MeasureLoudness(sound.samples, sound.info.channels, sound.info.samplerate);
    ASSERT_TRUE(loudness) << c.name;
    EXPECT_NEAR(loudness->integratedLufs, c.lufs, 1.0) << c.name;
    // The ceiling on the true peak applies whatever the loudness target.
    EXPECT_LE(loudness->truePeakDbtp, -1.0) << c.name;
  }
}

TEST_F(ExportProgram, TruePeakCeilingStopsALoudTarget) {
  // The song's true peak is a few dB above its loudness less 13 LU, so -10 LUFS cannot be reached
  // under a -1 dBTP ceiling: the gain stops at the ceiling.
  const fs::path file = out_ / "loud.flac";
  ExpectQuietSuccess(Export({"--loudness=-10", file.string()}));
  const Sound sound = ReadSound(file);
  const auto loudness = MeasureLoudness(sound.samples, sound.info.channels, sound.info.samplerate);
  ASSERT_TRUE(loudness);
  // Landing more than 1 LU under the target shows that it was given up, while the peak close to -1
  // dBTP shows that the gain was raised as far as the ceiling permits.
  EXPECT_LT(loudness->integratedLufs, -11);
  EXPECT_NEAR(loudness->truePeakDbtp, -1.0, 0.05);
  EXPECT_LE(loudness->truePeakDbtp, -1.0 + 0.001);  // 16-bit rounding aside
}

// The program's FluidSynth renders on the machine's cores; one FluidSynth on one core here is the
// reference, and the file holds its samples exactly, made 16-bit as lround does.
TEST_F(ExportProgram, WithoutNormalizingTheRecordingIsFluidSynthsOwnLevel) {
  const fs::path file = out_ / "raw.wav";
  ExpectQuietSuccess(Export({"--no-normalize", file.string()}));
  SF_INFO info{};
  const std::vector<int16_t> written = ReadPcm16(file, info);
  // The exporter was given no --soundfont, so the comparison depends on it choosing the SoundFont
  // that this call finds.
  const auto soundFont = FindGeneralMidiSoundFont();
  ASSERT_TRUE(soundFont);
  std::vector<float> rendered;
  // RenderEvents hands over the sound in blocks, with `count` in frames, so each block holds count
  // * AUDIO_CHANNELS floats. The last callback receives a number and ignores it.
  ASSERT_EQ(ErrorOf(RenderEvents(
                SongEvents(), *soundFont,
                [&](const float* frames, size_t count) -> Result<void> {
                  rendered.insert(rendered.end(), frames, frames + count * AUDIO_CHANNELS);
                  return Done();
                },
                [](double) {})),
            std::nullopt);
  // The lengths must agree before the loop indexes both lists with one counter.
  ASSERT_EQ(written.size(), rendered.size());
  size_t differing = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    // A sample of 0.5 becomes 16383.5, which lround takes away from zero to 16384. Values beyond
    // full scale are clamped first, so -1.5 becomes -32767. Differences are only counted, since
    // one message for each sample would flood the log.
    differing += written[i] != std::lround(std::clamp(rendered[i], -1.0f, 1.0f) * 32767.0f);
  }
  EXPECT_EQ(differing, 0u);
  // Two silent renders would also match sample for sample; this rules that out.
  EXPECT_GT(Rms(rendered), 0.01);
}

TEST_F(ExportProgram, SampleRateIsAsAsked) {
  const fs::path file = out_ / "song.wav";
  ExpectQuietSuccess(Export({"--sample-rate", "48000", file.string()}));
  const Sound sound = ReadSound(file);
  EXPECT_EQ(sound.info.samplerate, 48000);
  // The allowance is 64 frames, one FluidSynth block, because rendering ends on a block boundary
  // and not at the exact millisecond.
  EXPECT_NEAR(static_cast<double>(sound.info.frames), SongSeconds() * 48000, 64);
}

// Ogg Vorbis, Opus and MP3, decoded by ffmpeg: the codec, the rate, the song's length, sound at
// the mastered level.
TEST_F(ExportProgram, LossyRecordingsDecodeToTheSong) {
  // The Opus row expects 48000 Hz although no rate is asked for: 44100 is not among the rates that
  // Opus takes.
  const struct {
    const char* name;
    const char* codec;
    int rate;
  } cases[] = {
      {"song.ogg", "vorbis", 44100},
      {"song.opus", "opus", 48000},
      {"song.mp3", "mp3", 44100},
  };
  std::vector<std::string> args = {};
  for (const auto& c : cases) {
    args.push_back((out_ / c.name).string());
  }
  // All three files come from a single call, so this also covers several encoders at work in one
  // run.
  ExpectQuietSuccess(Export(args));
  for (const auto& c : cases) {
    const fs::path file = out_ / c.name;
    const Outcome probe = Run({FFPROBE, "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=codec_name,sample_rate,channels", "-of",
                               "default=noprint_wrappers=1", file.string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    // Compares the whole answer of ffprobe, so an additional stream property or a different
    // channel count fails as well.
    EXPECT_EQ(probe.out, std::string("codec_name=") + c.codec +
                             "\nsample_rate=" + std::to_string(c.rate) + "\nchannels=2\n")
        << c.name;
    const Outcome decoded =
        Run({FFMPEG, "-v", "error", "-i", file.string(), "-f", "f32le", "-ac", "2", "-"});
    ASSERT_EQ(decoded.status, 0) << c.name << ": " << decoded.err;
    const std::vector<float> samples = AsFloats(decoded.out);
    // ffmpeg was told to deliver two channels, so half the number of floats is the number of
    // frames.
    const double seconds = static_cast<double>(samples.size() / 2) / c.rate;
    // The length is allowed to be off by 0.1 s because lossy codecs work in fixed blocks and may
    // pad the start or the end.
    EXPECT_NEAR(seconds, SongSeconds(), 0.1) << c.name;
    EXPECT_GT(Rms(samples), 0.02) << c.name << " is (nearly) silent";
    const auto loudness = MeasureLoudness(samples, 2, c.rate);
    ASSERT_TRUE(loudness);
    EXPECT_NEAR(loudness->integratedLufs, -16, 1.0) << c.name;
  }
}

// ---- Where the files go ----

// The exporter's open file descriptors that point into `folder`, as the kernel names them.
std::vector<std::string> OpenFilesIn(pid_t pid, const fs::path& folder) {
  std::vector<std::string> open;
  std::error_code error;
  // The entries of /proc/PID/fd are links to the open files. A process may end or close a
  // descriptor at any moment; with the error_code overloads a failure to open the folder or read a
  // link is passed over and does not throw.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    // The slash after the folder's name keeps a sibling whose name merely starts the same, such as
    // "out2" next to "out", from matching.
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
      // The temporary stream is flushed and closed at the end of this statement, so the old
      // content is on disk before the exporter starts.
      std::ofstream(target) << "the earlier recording";
      // Started without waiting, because the signal has to arrive while the render is still going
      // on.
      const std::unique_ptr<ChildProcess> exporter = Start({PROGRAM, target.string()});
      ASSERT_TRUE(exporter->Started());
      // Rendering has begun once the new file is open beside the target.
      bool rendering = false;
      // Polls every 10 ms and gives up after 3000 tries, about 30 seconds.
      for (int wait = 0; wait < 3000 && !rendering; ++wait) {
        rendering = !OpenFilesIn(exporter->Pid(), out_).empty();
        if (!rendering) {
          usleep(10000);
        }
      }
      EXPECT_TRUE(rendering) << what;
      const ChildEnd end = exporter->Signal(signal);
      // The exporter has to die from the signal itself and not exit with a status, so that a shell
      // or script that started it can see it was interrupted.
      EXPECT_TRUE(!end.exited && end.code == signal)
          << what << ": ended with " << (end.exited ? "status " : "signal ") << end.code;
      // Just the target remains: the unfinished file that was open beside it must be gone.
      EXPECT_EQ(OutEntries(), std::set<std::string>{name}) << what;
      EXPECT_EQ(ReadFile(target), "the earlier recording") << what;
      // Cleared away because the next round expects its own target to be the only entry in the
      // folder.
      fs::remove(target);
    }
  }
}

TEST_F(ExportProgram, TargetsAreWrittenAsTheUsualToolsWriteThem) {
  // The reference is written next to `out_` and not inside it, so it does not turn up in the
  // listing at the end of the test. The comparisons below need the exporter to write identical
  // bytes on each call.
  const std::string expected = [&] {
    const fs::path reference = root_ / "reference.mid";
    EXPECT_EQ(Export({reference.string()}).status, 0);
    return ReadFile(reference);
  }();
  // Without content the reference would match a target that was only created or emptied.
  ASSERT_FALSE(expected.empty());

  // Through a symbolic link: the link stays, the file it names is replaced.
  fs::create_directory(out_ / "real");
  std::ofstream(out_ / "real" / "song.mid") << "old";
  // The link's text is relative and is resolved from the folder holding the link, so it leads to
  // the file made above.
  fs::create_symlink("real/song.mid", out_ / "link.mid");
  ExpectQuietSuccess(Export({(out_ / "link.mid").string()}));
  EXPECT_TRUE(fs::is_symlink(out_ / "link.mid"));
  EXPECT_EQ(ReadFile(out_ / "real" / "song.mid"), expected);

  // An existing file keeps its permission bits.
  const fs::path kept = out_ / "kept.midi";
  std::ofstream(kept) << "old";
  // Under the common umask of 022 a new file would get 0644, so finding 0640 afterwards shows that
  // the bits were carried over from the old file.
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  ExpectQuietSuccess(Export({kept.string()}));
  EXPECT_EQ(ReadFile(kept), expected);
  struct stat info {};
  ASSERT_EQ(stat(kept.c_str(), &info), 0);
  // The mask removes the file type, which st_mode holds next to the permission bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A name of 250 bytes, near the most a folder entry may have.
  const std::string longName = std::string(246, 'x') + ".mid";
  // The usual limit is 255 bytes, which leaves 5 to spare: a temporary name formed by adding more
  // than that to the target's name would be refused.
  ExpectQuietSuccess(Export({(out_ / longName).string()}));
  EXPECT_EQ(ReadFile(out_ / longName), expected);

  // A FIFO is written in place, for its reader.
  const fs::path fifo = out_ / "pipe.mid";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO waits for the other end, so the exporter is only started here. Run() would wait
  // for a child that is itself waiting for a reader.
  const std::unique_ptr<ChildProcess> writer = Start({PROGRAM, fifo.string()});
  const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string received;
  char buffer[4096];
  // read() returns 0 once the writer has closed its end, which ends the loop.
  for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) {
    received.append(buffer, static_cast<size_t>(got));
  }
  close(reader);
  // Waits only after the FIFO has been drained, since a writer facing a full pipe would not
  // finish.
  ExpectQuietSuccess(Finish(*writer));
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // The full listing also shows that none of the exports left a temporary file behind.
  EXPECT_EQ(OutEntries(),
            (std::set<std::string>{"kept.midi", "link.mid", "pipe.mid", "real", longName}));
}

TEST_F(ExportProgram, StandardOutputFeedsAPipe) {
  // The same recording, once into a file and once through a pipe into ffmpeg; both decoded.
  const fs::path file = out_ / "song.wav";
  ExpectQuietSuccess(Export({file.string()}));
  const Outcome fromFile = Run({FFMPEG, "-v", "error", "-i", file.string(), "-f", "s16le", "-"});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  // A pipeline reports the status of its last command, here ffmpeg, so the shell stores the
  // exporter's own status in this file.
  const fs::path status = root_ / "capture" / "exporter-status";
  // The arguments after the script become $0, $1 and $2: the exporter, the status file and ffmpeg.
  // Passing them this way avoids quoting paths inside the script. What is captured is ffmpeg's
  // decoded output.
  const Outcome fromPipe =
      Run({"/bin/sh", "-c",
           "{ \"$0\" --format wav -; echo $? >\"$1\"; } | \"$2\" -v error -f wav -i - -f s16le -",
           PROGRAM, status.string(), FFMPEG});
  EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
  EXPECT_EQ(ReadFile(status), "0\n");
  // A frame is 4 bytes: two channels of 16 bits.
  EXPECT_NEAR(static_cast<double>(fromPipe.out.size() / 4), SongSeconds() * 44100, 64);
  EXPECT_TRUE(fromPipe.out == fromFile.out) << "the piped recording differs from the file";
  // "-" must not have been taken for a file name.
  EXPECT_EQ(OutEntries(), std::set<std::string>{"song.wav"});
}

TEST_F(ExportProgram, ProgressFitsANarrowTerminal) {
  const fs::path file = out_ / "a-name-too-long-for-the-line.flac";
  const Outcome watched = ExportOnTerminal({file.string()}, 40);
  EXPECT_EQ(watched.status, 0);
  std::vector<std::string> lines;
  std::istringstream in(watched.out);
  // Split at the carriage returns, each piece is one state of the progress line. The output begins
  // with a return, so the first piece is empty and is skipped below.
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
    // At most 39 of the 40 columns may be used, as filling the last one could make a terminal
    // wrap.
    EXPECT_LT(line.size(), 40u) << line;
    EXPECT_EQ(line.rfind("velmora-export: rendering ...", 0), 0u) << line;
  }
  // The name is shortened from the front: three dots, then its end. "velmora-export: rendering "
  // takes 26 columns, "....flac" 8 and " 100%" 5, which makes exactly 39.
  EXPECT_NE(watched.out.find("....flac 100%"), std::string::npos) << watched.out;
}

// One call with several recordings renders once for each sample rate, the rates side by side
// under one progress line, and each file holds what a call with it alone writes. A rate
// that Opus cannot take gives way, for the .opus file, to the nearest it can.
TEST_F(ExportProgram, OneRenderPerSampleRateServesEveryRecording) {
  const std::vector<std::string> names = {"song.flac", "song.opus", "song.mp3"};
  // Opus cannot take 44100 Hz and moves to 48000, so this one call needs renders at two rates.
  std::vector<std::string> args = {"--sample-rate", "44100"};
  for (const std::string& name : names) {
    args.push_back((out_ / "together" / name).string());
  }
  // The exporter does not create missing folders, so both have to exist beforehand.
  fs::create_directory(out_ / "together");
  fs::create_directory(out_ / "alone");
  const Outcome watched = ExportOnTerminal(args);
  ASSERT_EQ(watched.status, 0) << watched.out;
  // The renders of both rates run side by side under one progress line naming every recording.
  const std::string together = (out_ / "together").string() + "/";
  const std::string line =
      "rendering " + together + "song.flac, " + together + "song.opus, " + together + "song.mp3 ";
  size_t finished = 0;
  // Each finished progress line ends in this text. Stepping `at` forward by one makes the next
  // search continue behind the hit just counted.
  for (size_t at = 0; (at = watched.out.find("100%\r\033[K", at)) != std::string::npos; ++at) {
    ++finished;
  }
  EXPECT_EQ(finished, 1u) << watched.out;
  EXPECT_NE(watched.out.find(line + "100%"), std::string::npos) << watched.out;

  for (const std::string& name : names) {
    // Same name and same rate option as before, but one file for each call, so that sharing a
    // render is the only difference.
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
    // Frames are divided by each file's own rate, so that the 44100 and 48000 Hz files can be held
    // to one length in seconds.
    EXPECT_NEAR(static_cast<double>(fromCall.info.frames) / c.rate, SongSeconds(), 0.1) << c.name;
    EXPECT_GT(Rms(fromCall.samples), 0.02) << c.name;
    // Compared whole but not printed: a difference would fill the log.
    EXPECT_TRUE(fromCall.samples == alone.samples) << c.name << " differs from its call alone";
  }
}

// ---- The web page ----

// The page offers the MIDI file it was made from: the same bytes as the exporter's own.
TEST_F(ExportProgram, WebPageCarriesTheMidiFileForDownload) {
  const fs::path page = out_ / "song.html";
  const fs::path midi = out_ / "song.mid";
  ExpectQuietSuccess(Export({page.string(), midi.string()}));
  // Requires exactly one download link in the page. validate=True makes the decoder reject
  // characters outside the base64 alphabet instead of skipping them, and the result is written as
  // raw bytes.
  const Outcome taken = Run(
      {PYTHON, "-c",
       "import base64, re, sys\n"
       "page = open(sys.argv[1], encoding='utf-8').read()\n"
       "found = re.findall(r'<a download=\"velmora.mid\" href=\"data:audio/midi;base64,([^\"]*)\"',"
       " page)\n"
       "assert len(found) == 1, len(found)\n"
       "sys.stdout.buffer.write(base64.b64decode(found[0], validate=True))\n",
       page.string()});
  ASSERT_EQ(taken.status, 0) << taken.err;
  std::ifstream in(midi, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Compared as a bool, so that a failure prints the two sizes and not the binary content.
  EXPECT_TRUE(taken.out == expected) << taken.out.size() << " bytes, not " << expected.size();
}

// The page carries the score its score view draws and offers: the very MusicXML the exporter
// writes, compressed once.
TEST_F(ExportProgram, WebPageCarriesTheMusicXmlScore) {
  const fs::path page = out_ / "song.html";
  const fs::path score = out_ / "song.musicxml";
  ExpectQuietSuccess(Export({page.string(), score.string()}));
  // The element's data-bytes attribute has to state the length of the text after decompression;
  // the script checks that before passing the text on.
  const Outcome taken =
      Run({PYTHON, "-c",
           "import base64, re, sys, zlib\n"
           "page = open(sys.argv[1], encoding='utf-8').read()\n"
           "found = re.findall(r'<script id=\"score-musicxml\" type=\"application/zlib;base64\"'"
           " r' data-bytes=\"([0-9]+)\">([^<]*)</script>', page)\n"
           "assert len(found) == 1, len(found)\n"
           "text = zlib.decompress(base64.b64decode(found[0][1], validate=True))\n"
           "assert len(text) == int(found[0][0]), (len(text), found[0][0])\n"
           "sys.stdout.buffer.write(text)\n",
           page.string()});
  ASSERT_EQ(taken.status, 0) << taken.err;
  std::ifstream in(score, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_TRUE(taken.out == expected) << taken.out.size() << " bytes, not " << expected.size();
}

// ---- The piano roll ----

TEST_F(ExportProgram, PianoRollParsesAsXml) {
  const fs::path file = out_ / "song.svg";
  ExpectQuietSuccess(Export({file.string()}));
  const std::vector<std::string> lines = Read("svg_summary.py", file);

  using Start = std::tuple<int32_t, int32_t, int32_t>;  // channel, key, start ms
  // A multiset, so that two notes with the same channel, key and start count twice and a shape
  // drawn only once is noticed.
  std::multiset<Start> shapes;
  std::map<int32_t, size_t> shapesPerChannel;
  std::vector<std::string> bars;
  std::vector<std::string> octaves;
  std::map<int32_t, std::string> legend;
  std::string root;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "root") {
      in >> root;
    } else if (kind == "note") {
      int32_t channel = -1;
      int32_t key = -1;
      int32_t start = -1;
      in >> channel >> key >> start;
      // A missing or malformed number sets the stream's fail state, which would otherwise pass
      // unseen.
      EXPECT_FALSE(in.fail()) << line;
      shapes.insert({channel, key, start});
      ++shapesPerChannel[channel];
    } else if (kind == "bar") {
      std::string text;
      in >> text;
      bars.push_back(text);
    } else if (kind == "octave") {
      std::string text;
      in >> text;
      octaves.push_back(text);
    } else if (kind == "legend") {
      int32_t channel = -1;
      std::string name;
      std::getline(in >> channel >> std::ws, name);
      legend[channel] = name;
    }
  }
  // Python's XML parser puts the namespace in braces before the tag, so this checks both the
  // element and its namespace.
  EXPECT_EQ(root, "{http://www.w3.org/2000/svg}svg");

  const std::vector<MidiEvent>& events = SongEvents();
  std::multiset<Start> noteOns;
  std::map<int32_t, size_t> notesPerChannel;
  for (const MidiEvent& event : events) {
    if (event.status == NOTE_ON) {
      noteOns.insert({event.channel, event.data1, event.time});
      ++notesPerChannel[event.channel];
    }
  }
  // The counts are compared first because they print briefly and name the channel; the full sets
  // below are only reported as differing.
  EXPECT_EQ(shapesPerChannel, notesPerChannel);
  EXPECT_TRUE(shapes == noteOns) << "the shapes' keys and start times differ from the note-ons";

  // Bars of sixteen 142 ms ticks up to the last event, numbered from 1.
  const int64_t ticks = (LastTime(events) + 141) / 142;
  // Both divisions round up. A last event at 2272 ms gives 16 ticks and one bar, at 2273 ms it
  // gives 17 ticks and two bars. A list ending at 0 still has one bar.
  const int64_t barCount = std::max<int64_t>(1, (ticks + 15) / 16);
  std::vector<std::string> expectedBars;
  for (int64_t bar = 1; bar <= barCount; ++bar) {
    expectedBars.push_back(std::to_string(bar));
  }
  EXPECT_EQ(bars, expectedBars);

  std::map<int32_t, std::string> expectedLegend;
  for (const int32_t channel : ChannelsWithNotes(events)) {
    expectedLegend[channel] = ExpectedTrackName(channel);
  }
  EXPECT_EQ(legend, expectedLegend);

  EXPECT_FALSE(octaves.empty());
  for (const std::string& octave : octaves) {
    // Accepts labels such as "C4" and, for the lowest octave, "C-1".
    EXPECT_TRUE(
        octave.size() >= 2 && octave[0] == 'C' &&
        std::all_of(octave.begin() + 1, octave.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '-'; }))
        << octave;
  }
}

// One rectangle of a note. A note may have several, so the checks on position go piece by piece.
struct DrawnPiece {
  double x, y, width, height;
};

// Put together from the "note", "piece" and "tip" lines that share a channel, key and start. The
// value -1 marks a field that no line has filled.
struct DrawnNote {
  int32_t channel = -1;
  int32_t key = -1;
  int32_t startMs = -1;
  int32_t endMs = -1;
  std::pair<std::string, std::string> look;  // fill, opacity
  std::string tip;
  std::vector<DrawnPiece> pieces;
};

// Touching ends do not count as overlap: 0..10 and 10..20 give false, 0..10 and 9..20 give true.
bool Overlap(double aLow, double aHigh, double bLow, double bHigh) {
  return aLow < bHigh && bLow < aHigh;
}

TEST_F(ExportProgram, PianoRollReadsAtAGlance) {
  const fs::path file = out_ / "song.svg";
  ExpectQuietSuccess(Export({file.string()}));
  std::map<std::tuple<int32_t, int32_t, int32_t>, DrawnNote> notes;  // by channel, key, start
  std::map<int32_t, std::pair<std::string, std::string>> swatches;
  std::vector<std::string> headings;
  std::map<std::string, size_t> grid;
  size_t systems = 0;
  std::string width;
  std::string height;
  for (const std::string& line : Read("svg_summary.py", file)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    int32_t channel = -1;
    int32_t key = -1;
    int32_t start = -1;
    if (kind == "size") {
      in >> width >> height;
    } else if (kind == "heading") {
      std::string text;
      std::getline(in >> std::ws, text);
      headings.push_back(text);
    } else if (kind == "system") {
      ++systems;
    } else if (kind == "grid") {
      std::string what;
      in >> what;
      ++grid[what];
    } else if (kind == "swatch") {
      in >> channel;
      in >> swatches[channel].first >> swatches[channel].second;
    } else if (kind == "note" || kind == "piece" || kind == "tip") {
      in >> channel >> key >> start;
      // operator[] creates the note on its first mention, so the three kinds of line may come in
      // any order.
      DrawnNote& note = notes[{channel, key, start}];
      note.channel = channel;
      note.key = key;
      note.startMs = start;
      if (kind == "note") {
        in >> note.endMs >> note.look.first >> note.look.second;
      } else if (kind == "piece") {
        DrawnPiece piece{};
        in >> piece.x >> piece.y >> piece.width >> piece.height;
        note.pieces.push_back(piece);
      } else {
        std::getline(in >> std::ws, note.tip);
      }
      EXPECT_FALSE(in.fail()) << line;
    }
  }
  const std::vector<MidiEvent>& events = SongEvents();
  // Rounds up to whole bars of 16 * 142 = 2272 ms.
  const int32_t bars = (LastTime(events) + 16 * 142 - 1) / (16 * 142);
  // Rounded to the nearest second, so 124600 ms becomes 125 and is printed as "2:05".
  const int32_t seconds = (LastTime(events) + 500) / 1000;
  char length[32];
  std::snprintf(length, sizeof length, "%d:%02d", seconds / 60, seconds % 60);

  // It fits the width of its window, its height following.
  EXPECT_EQ(width, "100%");
  EXPECT_EQ(height, "none");
  EXPECT_EQ(headings, (std::vector<std::string>{"Velmora",
                                                "B major \u00B7 4/4 \u00B7 142 ms per sixteenth "
                                                "(105.6 quarter notes a minute) \u00B7 " +
                                                    std::to_string(bars) + " bars, " + length}));
  EXPECT_GT(systems, 1u) << "the song in one long row";
  // One line at the start of each bar, and one more to close each system on the right.
  EXPECT_EQ(grid["bar-line"], static_cast<size_t>(bars) + systems);
  // A bar of 4/4 has four beats; the first falls on the bar line, which leaves three lines inside.
  EXPECT_EQ(grid["beat-line"], 3u * static_cast<size_t>(bars));

  // Every note says what it is; the legend's swatches look like most notes of their instrument.
  std::map<int32_t, std::map<std::pair<std::string, std::string>, int>> looks;
  for (const auto& [where, note] : notes) {
    EXPECT_FALSE(note.pieces.empty());
    EXPECT_EQ(note.tip.rfind(ExpectedTrackName(note.channel) + ": ", 0), 0u) << note.tip;
    EXPECT_NE(note.tip.find(", bar "), std::string::npos) << note.tip;
    // Counts how often each pair of fill and opacity occurs on a channel, so the most frequent one
    // can be held against the legend's swatch.
    ++looks[note.channel][note.look];
  }
  for (const auto& [channel, counts] : looks) {
    const auto common = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                          return a.second < b.second;
                        })->first;
    EXPECT_EQ(swatches[channel], common) << "channel " << channel;
  }

  // A key struck again as it ends shows a gap; instruments sounding one key at once are drawn
  // side by side, neither covering the other.
  size_t restruck = 0;
  size_t shared = 0;
  // Visits each pair once. The map is sorted by channel, key and start, so of two notes on the
  // same channel and key `first` is the earlier one, and only its end needs comparing with the
  // other's start.
  for (auto a = notes.begin(); a != notes.end(); ++a) {
    for (auto b = std::next(a); b != notes.end(); ++b) {
      const DrawnNote& first = a->second;
      const DrawnNote& second = b->second;
      // Channel 9, General MIDI's drum channel when counting from 0, is exempt from both rules.
      if (first.key != second.key || first.channel == 9 || second.channel == 9) {
        continue;
      }
      for (const DrawnPiece& p : first.pieces) {
        for (const DrawnPiece& q : second.pieces) {
          // Pieces in one row are in one system, on one key.
          const bool sameRow = Overlap(p.y, p.y + p.height, q.y, q.y + q.height);
          if (first.channel == second.channel) {
            // The distance limit picks the two pieces that actually meet, the last of one note and
            // the first of the next, where either note has several.
            if (first.endMs == second.startMs && sameRow && std::abs(p.x + p.width - q.x) < 5) {
              ++restruck;
              EXPECT_LT(p.x + p.width, q.x - 0.5) << first.tip << " runs into the next";
            }
          } else if (Overlap(first.startMs, first.endMs, second.startMs, second.endMs) &&
                     Overlap(p.x, p.x + p.width, q.x, q.x + q.width)) {
            ++shared;
            EXPECT_FALSE(sameRow) << first.tip << " and " << second.tip << " cover each other";
          }
        }
      }
    }
  }
  // These floors show that the loops really met such pairs; with none found the checks inside
  // would have passed without testing anything.
  EXPECT_GT(restruck, 100u);
  EXPECT_GT(shared, 100u);
}

// ---- Bad input ----

TEST_F(ExportProgram, BadInputIsOneLineStatusTwoAndNoFile) {
  // A folder under the name of a target. It is also the one entry expected in `out_` after each
  // case.
  fs::create_directory(out_ / "taken.svg");
  const fs::path notSoundFont = root_ / "notes.sf2";
  std::ofstream(notSoundFont) << "plain text";
  const std::string missingSoundFont = (root_ / "missing.sf2").string();
  // The system's SoundFont cut short, as by an interrupted copy.
  const std::optional<std::string> systemSoundFont = FindGeneralMidiSoundFont();
  ASSERT_TRUE(systemSoundFont.has_value());
  const fs::path cutShort = root_ / "cut-short.sf2";
  {
    std::ifstream in(*systemSoundFont, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream is a temporary and closes with this statement, so the shortened file is complete
    // before any export reads it.
    std::ofstream(cutShort, std::ios::binary)
        .write(whole.data(), static_cast<std::streamsize>(whole.size() / 3));
  }
  const std::string out = out_.string();
  // Each text in `mentions` has to occur somewhere in the message, in any order, so the tests fix
  // the facts it gives and not its full wording.
  const struct {
    const char* what;
    std::vector<std::string> args;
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
  for (const auto& c : cases) {
    const Outcome outcome = Export(c.args);
    EXPECT_EQ(outcome.status, 2) << c.what;
    EXPECT_EQ(outcome.out, "") << c.what;
    // Exactly one newline means a single line of error, without a usage text after it.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << c.what;
    EXPECT_EQ(outcome.err.rfind("velmora-export: ", 0), 0u) << c.what << ": " << outcome.err;
    for (const std::string& part : c.mentions) {
      EXPECT_NE(outcome.err.find(part), std::string::npos)
          << c.what << ": \"" << part << "\" missing from " << outcome.err;
    }
    // Several cases name good targets beside the bad input, such as a.mid before c.mp4. None of
    // them may appear, so the exporter has to find the fault before it puts any file in place.
    EXPECT_EQ(OutEntries(), std::set<std::string>{"taken.svg"}) << c.what;
    EXPECT_TRUE(fs::is_empty(out_ / "taken.svg")) << c.what;
  }
}

TEST_F(ExportProgram, HelpAndVersionThatCannotBeWrittenFail) {
  // Output to a file is usually buffered, so a failed write may only surface when the buffer is
  // flushed. The exporter has to check that before it exits, or it would report success with
  // nothing written.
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
    const Outcome outcome = Run({PROGRAM, c.option}, c.output);
    EXPECT_EQ(outcome.status, 2) << c.option << ", " << c.reason;
    // The reason is the system's own text for the error: a closed descriptor gives "Bad file
    // descriptor", /dev/full "No space left on device".
    EXPECT_EQ(outcome.err,
              std::string("velmora-export: cannot write to standard output: ") + c.reason + "\n");
  }
}

TEST_F(ExportProgram, HelpAndVersionGoToStandardOutput) {
  const Outcome help = Export({"--help"});
  EXPECT_EQ(help.status, 0);
  // Only the beginning of the help is fixed here, whereas the version line below must match to the
  // last character.
  EXPECT_EQ(help.out.rfind("Usage: velmora-export", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  const Outcome version = Export({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("velmora-export ") + VELMORA_EXPORT_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  // Asking for help or the version must not create any file.
  EXPECT_TRUE(OutEntries().empty());
}

}  // namespace
