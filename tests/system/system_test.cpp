// The real program through the real platform layer: once with no sound to be had, and then
// playing into a private audio server whose output is recorded and listened to: from its first
// note, at its mastered level, through a restart of the server, with a damaged SoundFont.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "export/audio/loudness.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"
#include "synth/synth.h"
#include "tests/support/awake_processors.h"
#include "tests/support/child_process.h"
#include "tests/support/console_texts.h"
#include "tests/support/dropouts.h"
#include "tests/support/process_usage.h"
#include "tests/support/song_render.h"
#include "tests/support/sound_measures.h"
#include "tests/support/stall_watch.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string EXPECTED_BANNER = std::string(BANNER_BYTES) + "\n";
const std::string EXPECTED_FAILURE = std::string(CANNOT_OPEN_BYTES) + "\n";

// --- No sound --------------------------------------------------------------------------------

// The program with no route to sound at all: an empty ALSA configuration has no sequencer and no
// default device, and the audio server named does not exist.
ChildOptions NoSoundOptions(const TemporaryDirectory& directory) {
  std::ofstream(directory.File("asound.conf")).put('\n');
  ChildOptions options;
  options.arguments = {VELMORA_PROGRAM};
  options.environment = {{"ALSA_CONFIG_PATH", directory.File("asound.conf")},
                         {"XDG_RUNTIME_DIR", directory.Path()},
                         {"HOME", directory.Path()},
                         {"PULSE_SERVER", "unix:" + directory.File("no-server")}};
  return options;
}

// Runs the program, which must end by itself, quickly, with status 1.
void ExpectEndsByItselfWithStatusOne(const ChildOptions& options) {
  ChildProcess velmora(options);
  ASSERT_TRUE(velmora.Started());
  const std::optional<ChildEnd> end = velmora.WaitFor(seconds(2));
  ASSERT_TRUE(end.has_value()) << "still running after two seconds";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
}

TEST(NoSoundTest, SaysItCannotOpenTheDeviceAndEndsWithStatusOneQuickly) {
  const TemporaryDirectory directory;
  ASSERT_FALSE(directory.Path().empty());
  ChildOptions options = NoSoundOptions(directory);
  options.stdoutPath = directory.File("stdout");
  options.stderrPath = directory.File("stderr");

  ASSERT_NO_FATAL_FAILURE(ExpectEndsByItselfWithStatusOne(options));
  EXPECT_EQ(ReadFile(options.stdoutPath), "");
  EXPECT_EQ(ReadFile(options.stderrPath), EXPECTED_FAILURE);
}

TEST(NoSoundTest, OnATerminalTheFailureTextIsInTheLocalesCharacterSet) {
  const struct {
    const char* locale;
    std::string shown;
  } cases[] = {
      {"C.UTF-8", "无法打开 MIDI 设备\n"},
      // No Chinese in plain ASCII: the bytes go out as they are.
      {"C", EXPECTED_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const TemporaryDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    PseudoTerminal out;
    PseudoTerminal err;
    ASSERT_TRUE(out.Opened() && err.Opened());
    ChildOptions options = NoSoundOptions(directory);
    options.environment["LANG"] = c.locale;
    options.unsetEnvironment = {"LC_ALL", "LC_CTYPE"};
    options.stdoutPath = out.Path();
    options.stderrPath = err.Path();

    ASSERT_NO_FATAL_FAILURE(ExpectEndsByItselfWithStatusOne(options));
    EXPECT_EQ(out.ReadWritten(), "");
    EXPECT_EQ(err.ReadWritten(), c.shown);
  }
}

// A user without a home directory and without XDG_RUNTIME_DIR, as a service account runs: libpulse
// cannot make its runtime directory and says so, unless the program keeps it quiet. Whether a
// route opens depends on the machine; either way only the program's own texts appear.
TEST(NoSoundTest, AUserWithoutAHomePrintsOnlyTheProgramsTexts) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the program as a user without a home";
  }
  const TemporaryDirectory directory;
  ASSERT_FALSE(directory.Path().empty());
  ChildOptions options;
  // "nobody", whose home directory does not exist.
  options.arguments = {SETPRIV_PROGRAM, "--reuid=65534", "--regid=65534", "--clear-groups",
                       VELMORA_PROGRAM};
  options.unsetEnvironment = {"XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER", "PULSE_RUNTIME_PATH"};
  options.stdoutPath = directory.File("stdout");
  options.stderrPath = directory.File("stderr");
  // The child writes its streams as that user.
  ASSERT_EQ(chmod(directory.Path().c_str(), 0777), 0);

  ChildProcess velmora(options);
  ASSERT_TRUE(velmora.Started());
  const std::optional<ChildEnd> end = velmora.WaitFor(seconds(10));
  if (end) {
    EXPECT_EQ(end->code, 1);
    EXPECT_EQ(ReadFile(options.stdoutPath), "");
    EXPECT_EQ(ReadFile(options.stderrPath), EXPECTED_FAILURE);
  } else {
    velmora.Stop();
    EXPECT_EQ(ReadFile(options.stdoutPath), EXPECTED_BANNER);
    EXPECT_EQ(ReadFile(options.stderrPath), "");
  }
}

// --- Real sound ------------------------------------------------------------------------------

constexpr int SAMPLE_RATE = 44100;
constexpr double DRUM_EIGHTH_MS = 2 * 142.0;

bool Accepts(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// --- The song rendered offline, to hold the recording against --------------------------------

// The song's first `seconds`, stereo, as the player's synthesizer renders it: the same SoundFont,
// gain and rate, every message applied at its frame.
std::vector<float> RenderSongStart(double seconds) {
  const std::optional<std::string> soundFont = FindGeneralMidiSoundFont();
  if (!soundFont) {
    return {};
  }
  auto loaded = LoadSynth(*soundFont, SAMPLE_RATE);
  LoadedSynth* synth = std::get_if<LoadedSynth>(&loaded);
  if (synth == nullptr) {
    return {};
  }
  std::vector<FramedMessage> messages;
  for (const MidiEvent& event : SongEvents()) {
    messages.push_back({static_cast<std::size_t>(event.time) * SAMPLE_RATE / 1000, event.status,
                        event.channel, event.data1, event.data2});
  }
  return Render(synth->synth.get(), messages, static_cast<std::size_t>(seconds * SAMPLE_RATE));
}

// The envelope's 10 ms frames.
constexpr std::size_t ENVELOPE_FRAME = EnvelopeFrame(SAMPLE_RATE);

struct Alignment {
  std::size_t recordingFrame;  // the envelope frame of the recording where the song begins
  double correlation;
};

// Where in the recording the song begins, searched from `earliest` on for `span` frames: the lag
// at which the recording's envelope best follows the render's from 1.5 s to 4 s into the song, a
// stretch that a lost start leaves alone.
std::optional<Alignment> AlignSong(const std::vector<double>& recording,
                                   const std::vector<double>& render, std::size_t earliest,
                                   std::size_t span) {
  constexpr std::size_t FROM = 150, LENGTH = 250;
  if (render.size() < FROM + LENGTH) {
    return std::nullopt;
  }
  std::optional<Alignment> best;
  for (std::size_t lag = earliest; lag < earliest + span; ++lag) {
    if (lag + FROM + LENGTH > recording.size()) {
      break;
    }
    const double correlation = Correlation(recording, lag + FROM, render, FROM, LENGTH);
    if (!best || correlation > best->correlation) {
      best = Alignment{lag, correlation};
    }
  }
  return best;
}

// The longest stall of the machine's that a take of the song's first seconds stands: the sound's
// buffers carry it over about 30 ms (the program frozen for 60 ms left a hole of 30 ms), so that
// one of 50 ms leaves a fifth of a tenth of a second silent, and each tenth is held to the render
// within 6 dB. On this virtual machine a halted processor is woken up to 30 ms late (the fixtures
// keep them awake); stalls of 30 ms and more still come now and then.
constexpr double STALL_THE_FIRST_SECONDS_STAND_MS = 50;
// And a take that looks for dropouts: the output holds 23 ms, and a dropout is a frame of the
// envelope (10 ms) gone silent.
constexpr double STALL_A_DROPOUT_TAKE_STANDS_MS = 33;
// How many takes at most, for one on which the machine did not stall for longer.
constexpr int TAKES_AT_MOST = 3;

struct Take {
  int number = 0;
  std::size_t startFrame = 0;  // where the recording stood when the program started
  StallWatch::Longest stalled;
};

// Plays takes with `play` (which sets where the recording stood when the program started) until
// one on which the machine did not stall for longer than `standsMs`, or the last; a recording
// loses the sound of a spell in which the machine ran nothing at all, which tells nothing of the
// program. The last take is the one judged.
template <typename Play>
Take TakeOnAQuietMachine(double standsMs, Play play) {
  StallWatch stalls;
  Take take;
  while (take.number < TAKES_AT_MOST) {
    ++take.number;
    play(take.startFrame);
    take.stalled = stalls.Take();
    if (::testing::Test::HasFatalFailure() || take.stalled.realTimeMs < standsMs) {
      break;
    }
  }
  return take;
}

// The machine's longest stalls over the take judged, kept with the test's result and shown with a
// failure.
std::string MachineStalls(const Take& take) {
  ::testing::Test::RecordProperty("takes", take.number);
  ::testing::Test::RecordProperty("machine_stall_ms",
                                  static_cast<int>(std::lround(take.stalled.realTimeMs)));
  std::ostringstream text;
  text << "take " << take.number
       << "; the machine's longest stall during it: " << std::lround(take.stalled.realTimeMs)
       << " ms at real-time priority, " << std::lround(take.stalled.normalMs) << " ms at normal";
  return text.str();
}

// The envelope's level in dB by quarter seconds from `from` on, for a failure to show: silence
// and then music is a late start, music with holes in it a recording with gaps.
std::string QuarterSecondLevels(const std::vector<double>& envelope, std::size_t from,
                                std::size_t quarters) {
  constexpr std::size_t QUARTER = 25;
  std::ostringstream levels;
  for (std::size_t quarter = 0; quarter < quarters; ++quarter) {
    const std::size_t begin = from + quarter * QUARTER;
    if (begin + QUARTER > envelope.size()) {
      break;
    }
    levels << ' ' << std::lround(Decibels(RootMeanSquare(envelope, begin, begin + QUARTER)));
  }
  return levels.str();
}

// The recording (an envelope) holds the song from its first notes, somewhere after `startFrame`,
// where the recording stood when the program started.
// Where the song begins in the recording (an envelope), which the program started to play into
// at `startFrame`; a recording that does not follow the song fails the test, and shows why.
void FindTheSong(const std::vector<double>& recording, const std::vector<double>& render,
                 std::size_t startFrame, Alignment& song) {
  // Loading the SoundFont and opening the audio take a few seconds at most.
  const std::size_t earliest = startFrame > 10 ? startFrame - 10 : 0;
  const std::optional<Alignment> found = AlignSong(recording, render, earliest, 500);
  ASSERT_TRUE(found.has_value()) << "too short a recording";
  song = *found;
  // Where the best match lies tells a late start (near the end of the search) from a recording
  // with gaps in it (anywhere).
  const long foundAfterMs =
      10 * (static_cast<long>(song.recordingFrame) - static_cast<long>(startFrame));
  ::testing::Test::RecordProperty("song_found_after_start_ms", static_cast<int>(foundAfterMs));
  ASSERT_GT(song.correlation, 0.6)
      << "the recording does not follow the song (best match " << foundAfterMs
      << " ms after the program started); its level (dB) by quarter seconds from the start:"
      << QuarterSecondLevels(recording, startFrame, 40)
      << "; the render's:" << QuarterSecondLevels(render, 0, 20);
}

void ExpectTheSongsFirstSecondsInFull(const std::vector<double>& recording,
                                      const std::vector<double>& render, std::size_t startFrame) {
  Alignment song{};
  ASSERT_NO_FATAL_FAILURE(FindTheSong(recording, render, startFrame, song));

  // Every tenth of a second of the song's first one and a half is there, near the render's
  // level: a start that the audio output lost would be silent, a note cut off far below.
  constexpr std::size_t TENTH = 10;
  for (std::size_t tenth = 0; tenth < 15; ++tenth) {
    SCOPED_TRACE("from " + std::to_string(tenth * 100) + " ms into the song");
    const std::size_t heardFrom = song.recordingFrame + tenth * TENTH;
    const double heard = RootMeanSquare(recording, heardFrom, heardFrom + TENTH);
    const double rendered = RootMeanSquare(render, tenth * TENTH, (tenth + 1) * TENTH);
    ASSERT_GT(rendered, 0);
    EXPECT_GT(Decibels(heard / rendered), -6.0) << "heard " << heard << ", rendered " << rendered
                                                << " (alignment " << song.correlation << ")";
  }
}

// The share of one core that waiting for an audio server may take. A program that spun would take
// a whole core; the watchdog's tries to reopen cost a few ticks of the 10 ms clock, more when
// the machine is busy (4 ticks in 3 s at a load of 18).
constexpr double WAITING_CPU_SHARE = 0.05;

// Every thread of a process at a real-time priority, where permitted (root). The audio servers and
// the recorders run so, as a desktop's audio server does: at normal priority the test's server,
// whose main thread carries the audio from its clients, drops out on a busy machine by itself
// (PulseAudio's and PipeWire's PulseAudio server alike), and what the program does is lost in
// that.
constexpr int SERVER_PRIORITY = 5;  // PulseAudio's own realtime-priority

bool RaiseToRealTime(pid_t pid, int priority) {
  namespace fs = std::filesystem;
  std::error_code error;
  bool raised = false;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const pid_t thread = std::stoi(task.path().filename());
    sched_param parameter{};
    parameter.sched_priority = priority;
    // A thread the server put at a real-time priority of its own keeps it.
    if (sched_getscheduler(thread) == SCHED_OTHER &&
        sched_setscheduler(thread, SCHED_FIFO, &parameter) != 0) {
      return false;
    }
    raised = true;
  }
  return raised;
}

// A recorder of the test sink's monitor on the server at `serverAddress`, as raw 16-bit stereo
// into `path`, with a latency short enough to tell a dropout.
ChildOptions MonitorRecorder(const std::string& serverAddress, const std::string& path,
                             const std::string& logPath) {
  ChildOptions recorder;
  recorder.arguments = {PAREC_PROGRAM,
                        "--server=" + serverAddress,
                        "--device=velmora_test.monitor",
                        "--format=s16le",
                        "--rate=" + std::to_string(SAMPLE_RATE),
                        "--channels=2",
                        "--latency-msec=20",
                        "--raw"};
  recorder.stdoutPath = path;
  recorder.stderrPath = logPath;
  return recorder;
}

// --- A private server ------------------------------------------------------------------------

// A private PulseAudio server with one null sink, and a recorder on that sink's monitor. Both
// are stopped and their directory removed when the test ends, however it ends. The machine's
// processors are kept awake meanwhile.
class RealSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.Path().empty());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(StartRecorder(RecordingPath()));
  }

  void TearDown() override {
    // Players first, then the recorder, then the server; each is forced if it will not stop.
    if (recorder_) {
      recorder_->Stop();
    }
    if (server_) {
      server_->Stop();
    }
  }

  // A server on the same socket every time, as a restarted one would be.
  void StartServer() {
    const std::string socket = directory_.File("native");
    ChildOptions server;
    server.arguments = {PULSEAUDIO_PROGRAM,
                        "-n",
                        "--daemonize=no",
                        "--system=no",
                        "--use-pid-file=no",
                        "--exit-idle-time=-1",
                        "--disable-shm=yes",
                        "--log-target=stderr",
                        "-L",
                        "module-null-sink sink_name=velmora_test",
                        "-L",
                        "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    server.environment = PrivateEnvironment();
    server.unsetEnvironment = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"};
    server.stderrPath = directory_.File("pulseaudio.log");
    server_ = std::make_unique<ChildProcess>(server);
    ASSERT_TRUE(server_->Started());
    ASSERT_TRUE(WaitUntil([&] { return Accepts(socket); }, seconds(10)))
        << "the audio server did not start:\n"
        << ReadFile(server.stderrPath);
    serverRealTime_ = RaiseToRealTime(server_->Pid(), SERVER_PRIORITY);
  }

  // Records the sink's monitor into `path`; returns once data arrives.
  void StartRecorder(const std::string& path) {
    const ChildOptions recorder =
        MonitorRecorder(ServerAddress(), path, directory_.File("parec.log"));
    recorder_ = std::make_unique<ChildProcess>(recorder);
    ASSERT_TRUE(recorder_->Started());
    // The null sink's monitor delivers silence while nothing plays: data means it records.
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(path).empty(); }, seconds(10)))
        << "the recorder did not start:\n"
        << ReadFile(recorder.stderrPath);
    recorderRealTime_ = RaiseToRealTime(recorder_->Pid(), SERVER_PRIORITY);
  }

  std::map<std::string, std::string> PrivateEnvironment() const {
    return {{"XDG_RUNTIME_DIR", directory_.Path()},
            {"HOME", directory_.Path()},
            {"PULSE_RUNTIME_PATH", directory_.File("pulse")}};
  }

  std::string ServerAddress() const { return "unix:" + directory_.File("native"); }
  std::string RecordingPath() const { return directory_.File("recording.raw"); }

  ChildOptions VelmoraOptions() const {
    ChildOptions options;
    options.arguments = {VELMORA_PROGRAM};
    options.environment = PrivateEnvironment();
    options.environment["PULSE_SERVER"] = ServerAddress();
    options.stdoutPath = directory_.File("velmora.out");
    options.stderrPath = directory_.File("velmora.err");
    return options;
  }

  std::unique_ptr<ChildProcess> StartVelmora() const {
    return std::make_unique<ChildProcess>(VelmoraOptions());
  }

  // Stops the program, lets its last sounds reach the recorder, and stops that.
  ChildEnd StopVelmoraAndRecorder(ChildProcess& velmora) {
    const ChildEnd end = velmora.Stop();
    std::this_thread::sleep_for(milliseconds(300));
    recorder_->Stop();
    return end;
  }

  void ExpectStoppedQuietlyAfterTheBanner(const ChildEnd& end) {
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.code, SIGTERM);
    EXPECT_EQ(ReadFile(directory_.File("velmora.out")), EXPECTED_BANNER);
    EXPECT_EQ(ReadFile(directory_.File("velmora.err")), "");
  }

  const AwakeProcessors awake_;  // the sound tests run on processors that do not halt
  TemporaryDirectory directory_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> recorder_;
  bool serverRealTime_ = false;
  bool recorderRealTime_ = false;
};

// Music whose notes start on the sixteenths and whose drums' eighth notes stand out.
void ExpectMusicOnTheDrumsEighthNoteGrid(const std::vector<int16_t>& stereo) {
  const std::vector<int16_t> samples = Mono(stereo);
  ASSERT_GT(samples.size(), static_cast<std::size_t>(6 * SAMPLE_RATE)) << "too short a recording";
  EXPECT_GT(RootMeanSquare(samples), 100.0) << "the recording is silent";

  // Notes start on every sixteenth, so every multiple of 142 ms correlates; between one and a
  // half and two and a half sixteenths the drums' eighth notes must stand out, at 284 ms.
  const std::vector<Peak> peaks =
      AutocorrelationPeaks(OnsetStrengthOf(samples, SAMPLE_RATE), 1.5 * 142, 2.5 * 142);
  const std::optional<Peak> pulse = Highest(peaks);
  ASSERT_TRUE(pulse && pulse->height > 0) << "no periodic onsets";
  std::ostringstream found;
  for (const Peak& peak : peaks) {
    found << " " << peak.lagMs << " ms (" << peak.height << ")";
  }
  EXPECT_NEAR(pulse->lagMs, DRUM_EIGHTH_MS, 0.03 * DRUM_EIGHTH_MS) << "peaks:" << found.str();
}

// The same for a few seconds from anywhere in the song, as a restart test records: there the
// song's own rhythm can make another lag the strongest, so the drums' eighth notes need only be a
// clear pulse among the onsets, at least a third as strong as the strongest.
void ExpectMusicWithTheDrumsEighthNotePulse(const std::vector<int16_t>& stereo) {
  const std::vector<int16_t> samples = Mono(stereo);
  ASSERT_GT(samples.size(), static_cast<std::size_t>(6 * SAMPLE_RATE)) << "too short a recording";
  EXPECT_GT(RootMeanSquare(samples), 100.0) << "the recording is silent";

  const std::vector<Peak> peaks =
      AutocorrelationPeaks(OnsetStrengthOf(samples, SAMPLE_RATE), 1.5 * 142, 2.5 * 142);
  const std::optional<Peak> strongest = Highest(peaks);
  ASSERT_TRUE(strongest && strongest->height > 0) << "no periodic onsets";
  std::ostringstream found;
  bool pulse = false;
  for (const Peak& peak : peaks) {
    found << " " << peak.lagMs << " ms (" << peak.height << ")";
    pulse = pulse || (std::abs(peak.lagMs - DRUM_EIGHTH_MS) <= 0.03 * DRUM_EIGHTH_MS &&
                      peak.height >= strongest->height / 3);
  }
  EXPECT_TRUE(pulse) << "no drum pulse at " << DRUM_EIGHTH_MS << " ms; peaks:" << found.str();
}

std::optional<Loudness> LoudnessOf(const std::vector<int16_t>& stereo) {
  const std::vector<float> samples = AsFloat(stereo);
  return MeasureLoudness(samples, 2, SAMPLE_RATE);
}

TEST_F(RealSoundTest, PlaysMusicOnTheDrumsEighthNoteGridAtTheMasteredLevel) {
  std::unique_ptr<ChildProcess> velmora = StartVelmora();
  ASSERT_TRUE(velmora->Started());
  std::this_thread::sleep_for(seconds(8));
  ASSERT_TRUE(velmora->Running()) << "stopped by itself:\n"
                                  << ReadFile(directory_.File("velmora.err"));
  ExpectStoppedQuietlyAfterTheBanner(StopVelmoraAndRecorder(*velmora));

  const std::vector<int16_t> samples = ReadSamples(RecordingPath());
  ExpectMusicOnTheDrumsEighthNoteGrid(samples);

  // About -16 LUFS, as released music is, with a decibel of headroom left to the true peak. The
  // stretch recorded is the song's first seconds, within a decibel of the whole song's level.
  const std::optional<Loudness> loudness = LoudnessOf(samples);
  ASSERT_TRUE(loudness.has_value());
  EXPECT_NEAR(loudness->integratedLufs, -16.0, 1.5);
  EXPECT_LE(loudness->truePeakDbtp, -1.0);
}

TEST_F(RealSoundTest, TheSongsFirstSecondsAreHeardInFull) {
  const std::vector<double> render = Envelope(RenderSongStart(5), SAMPLE_RATE);
  ASSERT_FALSE(render.empty()) << "no SoundFont to render with";

  const Take take =
      TakeOnAQuietMachine(STALL_THE_FIRST_SECONDS_STAND_MS, [&](std::size_t& startFrame) {
        // The song cannot begin before the program started.
        startFrame = ReadFile(RecordingPath()).size() / 4 / ENVELOPE_FRAME;
        std::unique_ptr<ChildProcess> velmora = StartVelmora();
        ASSERT_TRUE(velmora->Started());
        std::this_thread::sleep_for(seconds(9));
        ASSERT_TRUE(velmora->Running()) << "stopped by itself:\n"
                                        << ReadFile(directory_.File("velmora.err"));
        ExpectStoppedQuietlyAfterTheBanner(velmora->Stop());
        std::this_thread::sleep_for(milliseconds(300));  // its last sounds reach the recorder
      });
  if (HasFatalFailure()) {
    return;
  }
  recorder_->Stop();

  SCOPED_TRACE(MachineStalls(take));
  ExpectTheSongsFirstSecondsInFull(Envelope(AsFloat(ReadSamples(RecordingPath())), SAMPLE_RATE),
                                   render, take.startFrame);
}

TEST_F(RealSoundTest, PlaysOnWhenTheAudioServerRestarts) {
  std::unique_ptr<ChildProcess> velmora = StartVelmora();
  ASSERT_TRUE(velmora->Started());
  ASSERT_TRUE(
      WaitUntil([&] { return !ReadFile(directory_.File("velmora.out")).empty(); }, seconds(10)))
      << "no banner:\n"
      << ReadFile(directory_.File("velmora.err"));
  std::this_thread::sleep_for(seconds(3));
  const std::optional<Loudness> before = LoudnessOf(ReadSamples(RecordingPath()));
  ASSERT_TRUE(before.has_value());

  // The server goes away without a word, and the recorder with it.
  server_->Kill();
  recorder_->Stop();
  std::this_thread::sleep_for(milliseconds(500));
  const std::optional<double> cpuBefore = CpuSeconds(velmora->Pid());
  std::this_thread::sleep_for(seconds(3));
  const std::optional<double> cpuAfter = CpuSeconds(velmora->Pid());
  ASSERT_TRUE(velmora->Running()) << "stopped without a server:\n"
                                  << ReadFile(directory_.File("velmora.err"));
  ASSERT_TRUE(cpuBefore && cpuAfter);
  EXPECT_LT((*cpuAfter - *cpuBefore) / 3.0, WAITING_CPU_SHARE) << "busy while no server is there";

  ASSERT_NO_FATAL_FAILURE(StartServer());
  const auto serverBack = std::chrono::steady_clock::now();
  const std::string after = directory_.File("after-restart.raw");
  ASSERT_NO_FATAL_FAILURE(StartRecorder(after));
  const double recorderLate =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - serverBack).count();
  std::this_thread::sleep_for(seconds(8));
  ASSERT_TRUE(velmora->Running()) << "stopped by itself:\n"
                                  << ReadFile(directory_.File("velmora.err"));
  ExpectStoppedQuietlyAfterTheBanner(StopVelmoraAndRecorder(*velmora));

  const std::vector<int16_t> samples = ReadSamples(after);
  ExpectMusicWithTheDrumsEighthNotePulse(samples);

  // Sound is back soon after the server: the first loud 10 ms of the new recording. The bound
  // is loose for a busy machine; the time taken is recorded with the test's result.
  const std::vector<double> envelope = Envelope(AsFloat(samples), SAMPLE_RATE);
  const auto loud =
      std::find_if(envelope.begin(), envelope.end(), [](double level) { return level > 0.01; });
  ASSERT_NE(loud, envelope.end());
  const double backAfter = recorderLate + static_cast<double>(loud - envelope.begin()) / 100.0;
  RecordProperty("sound_back_after_ms", static_cast<int>(backAfter * 1000));
  EXPECT_LT(backAfter, 4.0) << "the sound came back " << backAfter << " s after the server";

  // The synthesizer kept the song's settings: a fresh one (every channel a piano at the default
  // volume) would sound several decibels quieter.
  const std::optional<Loudness> later = LoudnessOf(samples);
  ASSERT_TRUE(later.has_value());
  EXPECT_NEAR(later->integratedLufs, before->integratedLufs, 2.5);
}

// A default SoundFont cut short and a compressed default that FluidSynth cannot read, beside a
// whole TimGM6mb: the program plays with that one and prints nothing but its banner. The
// system's SoundFont folders are replaced for the program alone, in a mount namespace of its
// own.
TEST_F(RealSoundTest, PassesOverDamagedDefaultSoundFonts) {
  namespace fs = std::filesystem;
  const fs::path whole = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (!fs::exists(whole)) {
    GTEST_SKIP() << whole << " is not installed (scripts/install-deps play)";
  }
  ChildOptions probe;
  probe.arguments = {UNSHARE_PROGRAM, "-m", "true"};
  ChildProcess namespaceProbe(probe);
  const std::optional<ChildEnd> probed = namespaceProbe.WaitFor(seconds(10));
  if (!probed || !probed->exited || probed->code != 0) {
    GTEST_SKIP() << "needs a mount namespace of its own (root)";
  }

  const fs::path fonts = directory_.File("sf2");
  const fs::path compressed = directory_.File("sf3");
  const fs::path empty = directory_.File("empty");
  for (const fs::path& folder : {fonts, compressed, empty}) {
    fs::create_directories(folder);
  }
  fs::copy_file(whole, fonts / "TimGM6mb.sf2");
  const std::string bytes = ReadFile(whole.string());
  std::ofstream(fonts / "default-GM.sf2", std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
  // Size and header intact, the first list chunk overwritten: only a real load finds it out.
  std::string damaged = bytes;
  damaged.replace(12, 16, std::string(16, 'X'));
  std::ofstream(compressed / "default-GM.sf3", std::ios::binary)
      .write(damaged.data(), static_cast<std::streamsize>(damaged.size()));

  std::string mounts = "mount --bind \"$1\" /usr/share/sounds/sf2 || exit 97\n";
  if (fs::is_directory("/usr/share/sounds/sf3")) {
    mounts += "mount --bind \"$2\" /usr/share/sounds/sf3 || exit 97\n";
  }
  for (const char* folder : {"/usr/share/soundfonts", "/usr/local/share/soundfonts"}) {
    if (fs::is_directory(folder)) {
      mounts += std::string("mount --bind \"$3\" ") + folder + " || exit 97\n";
    }
  }
  ChildOptions options = VelmoraOptions();
  options.arguments = {UNSHARE_PROGRAM,        "-m",           "sh",           "-c",
                       mounts + "exec \"$4\"", "sh",           fonts.string(), compressed.string(),
                       empty.string(),         VELMORA_PROGRAM};
  ChildProcess velmora(options);
  ASSERT_TRUE(velmora.Started());
  std::this_thread::sleep_for(seconds(6));
  ASSERT_TRUE(velmora.Running()) << "stopped by itself:\n"
                                 << ReadFile(directory_.File("velmora.err"));
  ExpectStoppedQuietlyAfterTheBanner(StopVelmoraAndRecorder(velmora));
  EXPECT_GT(RootMeanSquare(Mono(ReadSamples(RecordingPath()))), 100.0) << "the recording is silent";
}

// --- A busy machine --------------------------------------------------------------------------

// Every core kept busy at the user's own priority, as a compile does, while the test lasts.
class BusyCores {
 public:
  BusyCores() {
    const unsigned int cores = std::max(2U, std::thread::hardware_concurrency());
    ChildOptions spin;
    spin.arguments = {"/bin/sh", "-c", "while :; do :; done"};
    for (unsigned int core = 0; core < cores; ++core) {
      spinners_.push_back(std::make_unique<ChildProcess>(spin));
    }
  }
  bool Started() const {
    return std::all_of(spinners_.begin(), spinners_.end(),
                       [](const auto& spinner) { return spinner->Started(); });
  }
  std::size_t Count() const { return spinners_.size(); }

 private:
  std::vector<std::unique_ptr<ChildProcess>> spinners_;
};

// A user plays while the machine compiles: with every core busy for 20 s, the embedded route
// drops nothing, and what is heard has the render's level and onsets. The program takes what
// priority the system gives it (here, as root, a real-time one).
TEST_F(RealSoundTest, TheMusicHoldsWhileEveryCoreIsBusy) {
  constexpr std::size_t SECONDS = 20;
  if (!serverRealTime_ || !recorderRealTime_) {
    GTEST_SKIP() << "needs root, to give the audio server a real-time priority";
  }
  const std::vector<float> renderSamples = RenderSongStart(SECONDS + 1);
  ASSERT_FALSE(renderSamples.empty()) << "no SoundFont to render with";
  const std::vector<double> render = Envelope(renderSamples, SAMPLE_RATE);
  // The measure holds the song as it should sound to be whole, and finds a 20 ms hole in it.
  ASSERT_EQ(Dropouts(render, 0, render.size()), std::vector<std::size_t>{});
  std::vector<double> holed = render;
  std::fill_n(holed.begin() + 500, 2, 0.0);
  ASSERT_FALSE(Dropouts(holed, 0, holed.size()).empty());

  const Take take =
      TakeOnAQuietMachine(STALL_A_DROPOUT_TAKE_STANDS_MS, [&](std::size_t& startFrame) {
        startFrame = ReadFile(RecordingPath()).size() / 4 / ENVELOPE_FRAME;
        std::unique_ptr<ChildProcess> velmora;
        {
          const BusyCores busy;
          ASSERT_TRUE(busy.Started());
          RecordProperty("busy_processes", static_cast<int>(busy.Count()));
          velmora = StartVelmora();
          ASSERT_TRUE(velmora->Started());
          std::this_thread::sleep_for(seconds(SECONDS + 4));
          ASSERT_TRUE(velmora->Running()) << "stopped by itself:\n"
                                          << ReadFile(directory_.File("velmora.err"));
        }
        ExpectStoppedQuietlyAfterTheBanner(velmora->Stop());
        std::this_thread::sleep_for(milliseconds(300));
      });
  if (HasFatalFailure()) {
    return;
  }
  recorder_->Stop();

  SCOPED_TRACE(MachineStalls(take));
  const std::vector<int16_t> stereo = ReadSamples(RecordingPath());
  const std::vector<double> recording = Envelope(AsFloat(stereo), SAMPLE_RATE);
  Alignment song{};
  ASSERT_NO_FATAL_FAILURE(FindTheSong(recording, render, take.startFrame, song));
  const std::size_t songEnd = song.recordingFrame + 100 * SECONDS;
  ASSERT_LE(songEnd, recording.size()) << "under 20 s of the song recorded";

  const std::vector<std::size_t> dropouts = Dropouts(recording, song.recordingFrame, songEnd);
  RecordProperty("dropouts", static_cast<int>(dropouts.size()));
  const std::size_t firstMs = dropouts.empty() ? 0 : 10 * (dropouts[0] - song.recordingFrame);
  EXPECT_EQ(dropouts.size(), 0U) << "the first at " << firstMs << " ms into the song";

  // The level of the whole stretch, as metered, against the render's.
  const auto from = static_cast<std::ptrdiff_t>(2 * ENVELOPE_FRAME * song.recordingFrame);
  const std::vector<int16_t> heard(stereo.begin() + from,
                                   stereo.begin() + from + 2 * SAMPLE_RATE * SECONDS);
  const std::vector<float> rendered(renderSamples.begin(),
                                    renderSamples.begin() + 2 * SAMPLE_RATE * SECONDS);
  const std::optional<Loudness> heardLoudness = LoudnessOf(heard);
  const std::optional<Loudness> renderedLoudness = MeasureLoudness(rendered, 2, SAMPLE_RATE);
  ASSERT_TRUE(heardLoudness && renderedLoudness);
  RecordProperty("lufs_heard_x10", static_cast<int>(heardLoudness->integratedLufs * 10));
  RecordProperty("lufs_rendered_x10", static_cast<int>(renderedLoudness->integratedLufs * 10));
  EXPECT_NEAR(heardLoudness->integratedLufs, renderedLoudness->integratedLufs, 1.0);

  // Onsets as the render has them: the drums' pulse is the render's. How closely the whole
  // stretch follows the render's envelope at the song's start's alignment is recorded only: it
  // came out 0.5 to 0.65 on a machine at a load of 8 to 14, with no dropout and the level to a
  // tenth of a decibel, so it tells no fault from the blur of the periods.
  const double following = Correlation(recording, song.recordingFrame, render, 0, 100 * SECONDS);
  RecordProperty("correlation_x100", static_cast<int>(following * 100));
  const std::optional<Peak> heardPulse = Highest(
      AutocorrelationPeaks(OnsetStrengthOf(Mono(heard), SAMPLE_RATE), 1.5 * 142, 2.5 * 142));
  std::vector<int16_t> renderedWhole(rendered.size());
  std::transform(rendered.begin(), rendered.end(), renderedWhole.begin(), [](float sample) {
    return static_cast<int16_t>(std::clamp(sample, -1.0F, 1.0F) * 32767);
  });
  const std::optional<Peak> renderedPulse = Highest(AutocorrelationPeaks(
      OnsetStrengthOf(Mono(renderedWhole), SAMPLE_RATE), 1.5 * 142, 2.5 * 142));
  ASSERT_TRUE(heardPulse && renderedPulse);
  EXPECT_NEAR(heardPulse->lagMs, renderedPulse->lagMs, 0.03 * renderedPulse->lagMs);
}

// --- A private PipeWire session --------------------------------------------------------------

// The two ways the sound goes on a PipeWire desktop. Where ALSA's default device is PulseAudio's
// plugin (its package installed beside PipeWire), the program plays through that plugin to
// PipeWire's PulseAudio server. Where it is PipeWire's own plugin (its ALSA package's
// configuration, laid out in a mount namespace of the program's own, since that package cannot
// be installed beside PulseAudio), the program takes FluidSynth's PulseAudio driver to the same
// server instead. Each is told apart by the name its stream has on the server.
struct PipeWirePath {
  const char* name;
  bool pipewireAlsaConfiguration;
  const char* streamApplication;
};

const PipeWirePath PIPEWIRE_PATHS[] = {
    {"ThroughPulseAudiosAlsaPlugin", false, "ALSA plug-in [velmora]"},
    {"WherePipeWiresAlsaPluginIsTheDefault", true, "FluidSynth"},
};

void PrintTo(const PipeWirePath& path, std::ostream* out) {
  *out << path.name;
}

// The session as a desktop runs it: a D-Bus session bus, PipeWire with a null sink (defined in a
// configuration fragment, so that a restarted PipeWire has it again), WirePlumber and PipeWire's
// PulseAudio server; and a recorder on the sink's monitor.
class PipeWireSoundTest : public ::testing::TestWithParam<PipeWirePath> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.Path().empty());
    namespace fs = std::filesystem;
    const fs::path fragments = directory_.File("config/pipewire/pipewire.conf.d");
    fs::create_directories(fragments);
    std::ofstream(fragments / "velmora-null-sink.conf") << R"(context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = velmora_test
      media.class = Audio/Sink
      audio.position = [ FL FR ]
      priority.session = 2000
    }
  }
]
)";
    if (GetParam().pipewireAlsaConfiguration) {
      ASSERT_NO_FATAL_FAILURE(LayOutPipeWireAlsaConfiguration());
    }
    ChildOptions bus;
    bus.arguments = {DBUS_DAEMON_PROGRAM, "--session", "--nofork",
                     "--address=unix:path=" + directory_.File("bus")};
    bus.environment = Environment();
    bus.stderrPath = directory_.File("dbus.log");
    bus_ = std::make_unique<ChildProcess>(bus);
    ASSERT_TRUE(WaitUntil([&] { return Accepts(directory_.File("bus")); }, seconds(10)))
        << "no session bus:\n"
        << ReadFile(bus.stderrPath);
    ASSERT_NO_FATAL_FAILURE(StartSession());
    ASSERT_NO_FATAL_FAILURE(StartRecorder(RecordingPath()));
  }

  void TearDown() override {
    for (std::unique_ptr<ChildProcess>* child :
         {&recorder_, &pulse_, &wireplumber_, &pipewire_, &bus_}) {
      if (*child) {
        (*child)->Stop();
      }
    }
  }

  std::map<std::string, std::string> Environment() const {
    return {{"XDG_RUNTIME_DIR", directory_.Path()},
            {"HOME", directory_.Path()},
            {"XDG_CONFIG_HOME", directory_.File("config")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + directory_.File("bus")}};
  }

  std::unique_ptr<ChildProcess> StartServer(const char* program, const std::string& log) const {
    ChildOptions server;
    server.arguments = {program};
    server.environment = Environment();
    server.unsetEnvironment = {"PULSE_SERVER", "DISPLAY", "WAYLAND_DISPLAY"};
    server.stderrPath = directory_.File(log);
    return std::make_unique<ChildProcess>(server);
  }

  // PipeWire, then its session manager and its PulseAudio server, as the user's services start.
  void StartSession() {
    pipewire_ = StartServer(PIPEWIRE_PROGRAM, "pipewire.log");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(directory_.File("pipewire-0")); }, seconds(10)))
        << "PipeWire did not start:\n"
        << ReadFile(directory_.File("pipewire.log"));
    wireplumber_ = StartServer(WIREPLUMBER_PROGRAM, "wireplumber.log");
    pulse_ = StartServer(PIPEWIRE_PULSE_PROGRAM, "pipewire-pulse.log");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(directory_.File("pulse/native")); }, seconds(10)))
        << "PipeWire's PulseAudio server did not start:\n"
        << ReadFile(directory_.File("pipewire-pulse.log"));
    RaiseToRealTime(pipewire_->Pid(), SERVER_PRIORITY);
    RaiseToRealTime(pulse_->Pid(), SERVER_PRIORITY);
  }

  // PipeWire goes away without a word; its session manager and PulseAudio server, which are
  // bound to it, are stopped with it.
  void KillSession() {
    pipewire_->Kill();
    wireplumber_->Stop(milliseconds(500));
    pulse_->Stop(milliseconds(500));
    recorder_->Stop();
  }

  void StartRecorder(const std::string& path) {
    ASSERT_TRUE(TryStartRecorder(path, seconds(20))) << "the recorder did not start:\n"
                                                     << ReadFile(directory_.File("parec.log"));
  }

  // Whether the recorder gets its first samples within `wait`.
  bool TryStartRecorder(const std::string& path, std::chrono::milliseconds wait) {
    const ChildOptions recorder =
        MonitorRecorder(ServerAddress(), path, directory_.File("parec.log"));
    recorder_ = std::make_unique<ChildProcess>(recorder);
    if (!WaitUntil([&] { return !ReadFile(path).empty(); }, wait)) {
      return false;
    }
    RaiseToRealTime(recorder_->Pid(), SERVER_PRIORITY);
    return true;
  }

  // What installing PipeWire's ALSA package does to ALSA's configuration: its plugins in ALSA's
  // plugin folder, its two configuration files in the shared folder and linked from the
  // system's, which make its plugin the default device. PulseAudio's plugin package, whose
  // configuration would make its plugin the default again, is taken as not installed.
  void LayOutPipeWireAlsaConfiguration() {
    namespace fs = std::filesystem;
    const fs::path unpacked = PIPEWIRE_ALSA_DIR;
    ASSERT_TRUE(fs::exists(unpacked / "usr/share/alsa/alsa.conf.d/99-pipewire-default.conf"))
        << "scripts/install-deps pipewire unpacks PipeWire's ALSA package into " << unpacked;
    ChildOptions probe;
    probe.arguments = {UNSHARE_PROGRAM, "-m", "true"};
    ChildProcess namespaceProbe(probe);
    const std::optional<ChildEnd> probed = namespaceProbe.WaitFor(seconds(10));
    if (!probed || !probed->exited || probed->code != 0) {
      GTEST_SKIP() << "needs a mount namespace of its own (root)";
    }
    const auto layOut = [&](const fs::path& system, const fs::path& added, const fs::path& copy,
                            const char* leftOut) {
      fs::create_directories(copy);
      for (const fs::path& from : {system, added}) {
        for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
          if (entry.path().filename() != leftOut) {
            fs::copy(entry.path(), copy / entry.path().filename(),
                     fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
          }
        }
      }
    };
    layOut("/usr/share/alsa/alsa.conf.d", unpacked / "usr/share/alsa/alsa.conf.d",
           directory_.File("alsa-share"), "");
    layOut("/etc/alsa/conf.d", unpacked / "etc/alsa/conf.d", directory_.File("alsa-etc"),
           "99-pulse.conf");
    layOut(ALSA_PLUGIN_DIR, unpacked / fs::path(ALSA_PLUGIN_DIR).relative_path(),
           directory_.File("alsa-lib"), "");
  }

  std::string ServerAddress() const { return "unix:" + directory_.File("pulse/native"); }
  std::string RecordingPath() const { return directory_.File("recording.raw"); }

  std::unique_ptr<ChildProcess> StartVelmora() const {
    ChildOptions options;
    options.environment = Environment();
    options.environment["PULSE_SERVER"] = ServerAddress();
    options.stdoutPath = directory_.File("velmora.out");
    options.stderrPath = directory_.File("velmora.err");
    if (GetParam().pipewireAlsaConfiguration) {
      options.arguments = {UNSHARE_PROGRAM,
                           "-m",
                           "sh",
                           "-c",
                           "mount --bind \"$1\" /usr/share/alsa/alsa.conf.d &&"
                           " mount --bind \"$2\" /etc/alsa/conf.d &&"
                           " mount --bind \"$3\" " ALSA_PLUGIN_DIR
                           " || exit 97\n"
                           "exec \"$4\"",
                           "sh",
                           directory_.File("alsa-share"),
                           directory_.File("alsa-etc"),
                           directory_.File("alsa-lib"),
                           VELMORA_PROGRAM};
    } else {
      options.arguments = {VELMORA_PROGRAM};
    }
    return std::make_unique<ChildProcess>(options);
  }

  // The application names of the streams playing on the server.
  std::string StreamApplications() const {
    ChildOptions pactl;
    pactl.arguments = {PACTL_PROGRAM, "--server=" + ServerAddress(), "list", "sink-inputs"};
    pactl.environment = Environment();
    pactl.stdoutPath = directory_.File("pactl.out");
    ChildProcess listing(pactl);
    listing.WaitFor(seconds(10));
    std::istringstream lines(ReadFile(pactl.stdoutPath));
    std::string names;
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("application.name = \"");
      if (at != std::string::npos) {
        names += line.substr(at + 20, line.size() - at - 21) + ";";
      }
    }
    return names;
  }

  void ExpectStoppedQuietlyAfterTheBanner(ChildProcess& velmora) {
    const ChildEnd end = velmora.Stop();
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.code, SIGTERM);
    EXPECT_EQ(ReadFile(directory_.File("velmora.out")), EXPECTED_BANNER);
    EXPECT_EQ(ReadFile(directory_.File("velmora.err")), "");
  }

  const AwakeProcessors awake_;  // the sound tests run on processors that do not halt
  TemporaryDirectory directory_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> pipewire_;
  std::unique_ptr<ChildProcess> wireplumber_;
  std::unique_ptr<ChildProcess> pulse_;
  std::unique_ptr<ChildProcess> recorder_;
};

TEST_P(PipeWireSoundTest, TheSongIsHeardFromItsFirstNotes) {
  const std::vector<double> render = Envelope(RenderSongStart(5), SAMPLE_RATE);
  ASSERT_FALSE(render.empty()) << "no SoundFont to render with";
  const Take take =
      TakeOnAQuietMachine(STALL_THE_FIRST_SECONDS_STAND_MS, [&](std::size_t& startFrame) {
        startFrame = ReadFile(RecordingPath()).size() / 4 / ENVELOPE_FRAME;
        std::unique_ptr<ChildProcess> velmora = StartVelmora();
        ASSERT_TRUE(velmora->Started());
        std::this_thread::sleep_for(seconds(4));
        EXPECT_EQ(StreamApplications(), std::string(GetParam().streamApplication) + ";")
            << "not the way the sound should go";
        std::this_thread::sleep_for(seconds(5));
        ASSERT_TRUE(velmora->Running()) << "stopped by itself:\n"
                                        << ReadFile(directory_.File("velmora.err"));
        ExpectStoppedQuietlyAfterTheBanner(*velmora);
        std::this_thread::sleep_for(milliseconds(300));
      });
  if (HasFatalFailure()) {
    return;
  }
  recorder_->Stop();
  SCOPED_TRACE(MachineStalls(take));
  ExpectTheSongsFirstSecondsInFull(Envelope(AsFloat(ReadSamples(RecordingPath())), SAMPLE_RATE),
                                   render, take.startFrame);
}

TEST_P(PipeWireSoundTest, PlaysOnWhenPipeWireRestartsWithoutSpinningOrGrowing) {
  std::unique_ptr<ChildProcess> velmora = StartVelmora();
  ASSERT_TRUE(velmora->Started());
  ASSERT_TRUE(
      WaitUntil([&] { return !ReadFile(directory_.File("velmora.out")).empty(); }, seconds(10)))
      << "no banner:\n"
      << ReadFile(directory_.File("velmora.err"));
  std::this_thread::sleep_for(seconds(3));
  const std::optional<long> residentBefore = ResidentKilobytes(velmora->Pid());

  KillSession();
  std::this_thread::sleep_for(milliseconds(500));
  const std::optional<double> cpuBefore = CpuSeconds(velmora->Pid());
  std::this_thread::sleep_for(seconds(3));
  const std::optional<double> cpuAfter = CpuSeconds(velmora->Pid());
  const std::optional<long> residentWhileGone = ResidentKilobytes(velmora->Pid());
  ASSERT_TRUE(velmora->Running()) << "stopped without PipeWire:\n"
                                  << ReadFile(directory_.File("velmora.err"));
  ASSERT_TRUE(cpuBefore && cpuAfter && residentBefore && residentWhileGone);
  const double cpuShare = (*cpuAfter - *cpuBefore) / 3.0;
  RecordProperty("cpu_percent_while_gone", static_cast<int>(cpuShare * 1000) / 10.0);
  EXPECT_LT(cpuShare, WAITING_CPU_SHARE) << "busy while PipeWire is gone";

  // Now and then a freshly restarted session gives the recorder no samples at all, a fault of the
  // session whose cause was not found; such a session is restarted once more, and the program is
  // held to the session that works.
  auto restart = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartSession());
  const std::string after = directory_.File("after-restart.raw");
  for (int attempt = 1; !TryStartRecorder(after, seconds(5)); ++attempt) {
    ASSERT_LT(attempt, 3) << "the recorder did not start:\n"
                          << ReadFile(directory_.File("parec.log"));
    KillSession();
    restart = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(StartSession());
  }
  const double recorderLate =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();
  std::this_thread::sleep_for(seconds(8));
  ASSERT_TRUE(velmora->Running()) << "stopped by itself:\n"
                                  << ReadFile(directory_.File("velmora.err"));
  const std::optional<long> residentAfter = ResidentKilobytes(velmora->Pid());
  ExpectStoppedQuietlyAfterTheBanner(*velmora);
  std::this_thread::sleep_for(milliseconds(300));
  recorder_->Stop();

  // Memory stays where it was: a driver left spinning inside its library grows by hundreds of
  // megabytes a second.
  ASSERT_TRUE(residentAfter.has_value());
  RecordProperty("resident_kb_before", static_cast<int>(*residentBefore));
  RecordProperty("resident_kb_while_gone", static_cast<int>(*residentWhileGone));
  RecordProperty("resident_kb_after", static_cast<int>(*residentAfter));
  EXPECT_LT(*residentWhileGone - *residentBefore, 5 * 1024);
  EXPECT_LT(*residentAfter - *residentBefore, 5 * 1024);

  const std::vector<int16_t> samples = ReadSamples(after);
  // Heard again: the restarted session's first seconds can drop periods while its graph settles,
  // which blurs the rhythm of so short a stretch, so only the sound itself is held here (the
  // first-notes test holds the rhythm).
  ASSERT_GT(samples.size(), static_cast<std::size_t>(6 * SAMPLE_RATE)) << "too short a recording";
  EXPECT_GT(RootMeanSquare(Mono(samples)), 100.0) << "silent after the restart";
  // Sound is back soon after PipeWire is: the first loud 10 ms, counted from its restart.
  const std::vector<double> envelope = Envelope(AsFloat(samples), SAMPLE_RATE);
  const auto loud =
      std::find_if(envelope.begin(), envelope.end(), [](double level) { return level > 0.01; });
  ASSERT_NE(loud, envelope.end()) << "silent after the restart";
  const double backAfter = recorderLate + static_cast<double>(loud - envelope.begin()) / 100.0;
  RecordProperty("sound_back_after_ms", static_cast<int>(backAfter * 1000));
  EXPECT_LT(backAfter, 2.0) << "the sound came back " << backAfter << " s after PipeWire";
}

INSTANTIATE_TEST_SUITE_P(OnPipeWire, PipeWireSoundTest, ::testing::ValuesIn(PIPEWIRE_PATHS),
                         [](const ::testing::TestParamInfo<PipeWirePath>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
