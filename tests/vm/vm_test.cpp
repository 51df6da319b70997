// The program through a real sound stack, inside the test machine (tests/vm/run-vm): the kernel's
// ALSA sequencer with a FluidSynth server on it that plays to the loopback card, whose capture
// side the test records. Each test prints what it measured. Timing is not measurable in
// emulation (a repetition comes out a few per cent long), so the messages are compared in order
// and content, their instants loosely, and the sound by its shape and level; the host's
// benchmarks keep checking time.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <variant>

#include "arranger/arranger.h"
#include "sequencer/sequencer.h"
#include "synth/synth.h"
#include "tests/support/child_process.h"
#include "tests/support/console_texts.h"
#include "tests/support/dropouts.h"
#include "tests/support/process_usage.h"
#include "tests/support/song_render.h"
#include "tests/support/sound_measures.h"
#include "tests/support/wait_until.h"
#include "tests/vm/sound_machine.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr unsigned int SAMPLE_RATE = 44100;
const std::string EXPECTED_BANNER = std::string(BANNER_BYTES) + "\n";
const std::string SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
// The loopback card: what is played to a substream of device 0 is recorded from the same
// substream of device 1.
std::string LoopbackPlayback(int substream) {
  return "hw:Loopback,0," + std::to_string(substream);
}
std::string LoopbackCapture(int substream) {
  return "hw:Loopback,1," + std::to_string(substream);
}

// Both ends of a loopback substream as the kernel reports them (.../subN/status): their state
// and positions, to tell a server that stopped playing from a capture that stopped copying.
std::string LoopbackState(int substream) {
  std::string summary;
  for (const char* end : {"pcm0p", "pcm1c"}) {
    std::istringstream text(ReadFile("/proc/asound/card0/" + std::string(end) + "/sub" +
                                     std::to_string(substream) + "/status"));
    summary += std::string(summary.empty() ? "" : "; ") + end + ":";
    std::string line;
    while (std::getline(text, line)) {
      if (line.starts_with("state") || line.starts_with("hw_ptr") || line.starts_with("appl_ptr") ||
          line.starts_with("avail_max") || line == "closed") {
        std::string compact;
        std::unique_copy(line.begin(), line.end(), std::back_inserter(compact),
                         [](char a, char b) { return a == ' ' && b == ' '; });
        summary += " " + compact;
      }
    }
  }
  return summary;
}

// The threads of a process as the kernel sees them: name, state and the kernel function a
// sleeping one waits in, to tell a thread that ended from one that hangs.
std::string ThreadStates(pid_t pid) {
  std::string states;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name = ReadFile((task.path() / "comm").string());
    std::erase(name, '\n');
    const std::string stat = ReadFile((task.path() / "stat").string());
    const std::size_t close = stat.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    states += (states.empty() ? "" : ", ") + name + " " + state + " " +
              ReadFile((task.path() / "wchan").string());
  }
  return states;
}

// The machine's total and available memory (/proc/meminfo), for a stall under memory pressure.
std::string MemorySummary() {
  std::istringstream text(ReadFile("/proc/meminfo"));
  std::string summary;
  std::string line;
  while (std::getline(text, line)) {
    if (line.starts_with("MemTotal:") || line.starts_with("MemAvailable:")) {
      std::string compact;
      std::unique_copy(line.begin(), line.end(), std::back_inserter(compact),
                       [](char a, char b) { return a == ' ' && b == ' '; });
      summary += (summary.empty() ? "" : ", ") + compact;
    }
  }
  return summary;
}

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// What a test measured, on the console and in its result.
void Report(const std::string& what, const std::string& value) {
  std::cout << "    measured: " << what << ": " << value << std::endl;
  ::testing::Test::RecordProperty(what, value);
}

std::string Fixed(double value, int decimals = 1) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

// --- The song's messages -----------------------------------------------------------------------

struct Message {
  int status;
  int channel;
  int data1;
  int data2;
  bool operator==(const Message&) const = default;
};

std::string Describe(const Message& message) {
  std::ostringstream text;
  text << std::hex << "0x" << message.status << std::dec << " ch " << message.channel << " "
       << message.data1 << " " << message.data2;
  return text.str();
}

Message AsMessage(const MidiEvent& event) {
  return {event.status, event.channel, event.data1, event.data2};
}
Message AsMessage(const ServerMessage& message) {
  return {message.status, message.channel, message.data1, message.data2};
}

// The server received, from `from` on, one whole repetition of the song and then the start of
// the next: the same messages in the same order, each at about its instant.
void ExpectOneRepetitionFrom(const std::vector<ServerMessage>& received, std::size_t from) {
  const std::vector<MidiEvent>& song = SongEvents();
  ASSERT_GE(received.size(), from + song.size() + SetUpLength())
      << "the server received " << received.size() - from << " messages, one repetition is "
      << song.size();
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < song.size(); ++i) {
    if (AsMessage(received[from + i]) != AsMessage(song[i]) && ++mismatches <= 5) {
      ADD_FAILURE() << "message " << i << " at " << song[i].time << " ms: received "
                    << Describe(AsMessage(received[from + i])) << ", the song has "
                    << Describe(AsMessage(song[i]));
    }
  }
  EXPECT_EQ(mismatches, 0U) << "messages out of order or different";
  for (std::size_t i = 0; i < SetUpLength(); ++i) {
    EXPECT_EQ(AsMessage(received[from + song.size() + i]), AsMessage(song[i]))
        << "the next repetition does not begin with the song's set-up at " << i;
  }

  // Instants, loosely: emulation only ever stretches the waits, and by how much depends on how
  // busy the host is (by a fifth at worst seen). So no message may come early (beyond the
  // stamps' own jitter), and none later than a third of its instant and a second.
  const Clock::time_point start = received[from].arrived;
  double earliest = 0, latest = 0;
  std::vector<double> lateness;
  for (std::size_t i = 0; i < song.size(); ++i) {
    const double late = Seconds(received[from + i].arrived - start) * 1000.0 - song[i].time;
    earliest = std::min(earliest, late);
    latest = std::max(latest, late - song[i].time / 3.0);
    lateness.push_back(late);
  }
  std::sort(lateness.begin(), lateness.end());
  Report("most early, against the song's instants (ms)", Fixed(std::max(0.0, -earliest), 0));
  Report("late against the song's instants, p50 / p99 (ms)",
         Fixed(lateness[lateness.size() / 2], 0) + " / " +
             Fixed(lateness[lateness.size() * 99 / 100], 0));
  EXPECT_GE(earliest, -100.0) << "messages came before their instant";
  EXPECT_LE(latest, 1000.0) << "messages came far after their instant";
  const double repetition = Seconds(received[from + song.size()].arrived - start);
  Report("messages in one repetition", std::to_string(song.size()));
  Report("repetition length at the server (s)",
         Fixed(repetition, 2) + " (the song's " + Fixed(song.back().time / 1000.0, 3) + ")");
}

// Which keys are held after `messages`, by channel and key.
std::map<std::pair<int, int>, int> HeldKeys(const std::vector<ServerMessage>& messages,
                                            std::size_t from) {
  std::map<std::pair<int, int>, int> held;
  for (std::size_t i = from; i < messages.size(); ++i) {
    const ServerMessage& m = messages[i];
    if (m.status == 0x90 && m.data2 > 0) {
      ++held[{m.channel, m.data1}];
    } else if (m.status == 0x80 || m.status == 0x90) {
      held.erase({m.channel, m.data1});
    } else if (m.status == 0xB0 && (m.data1 == 123 || m.data1 == 120)) {
      // All Notes Off releases the channel's keys, All Sound Off ends their voices at once.
      std::erase_if(held, [&](const auto& entry) { return entry.first.first == m.channel; });
    }
  }
  return held;
}

// --- Sound -------------------------------------------------------------------------------------

// The envelope's 10 ms frames at the recording's rate.
constexpr std::size_t ENVELOPE_FRAME = EnvelopeFrame(SAMPLE_RATE);

// The strength of the onsets (the rise of the loudness of sample differences, 5 ms frames) and
// the lag, between one and a half and two and a half sixteenths, at which it best repeats: the
// drums' eighth notes, 284 ms, in the song.
std::optional<double> OnsetPulseMs(const std::vector<float>& stereo, unsigned int rate) {
  const OnsetStrength onset = OnsetStrengthOf(Mono(stereo), rate);
  if (onset.values.size() < 400) {
    return std::nullopt;
  }
  const std::optional<Peak> best = Highest(AutocorrelationPeaks(onset, 1.5 * 142, 2.5 * 142));
  if (!best || best->height <= 0) {
    return std::nullopt;
  }
  // The lag in nominal 5 ms steps, the unit of the figures this test reports.
  return static_cast<double>(best->lag) * 5.0;
}

// Music: not silent, with onsets that repeat. The pulse is reported, not held to the drums' grid:
// in the emulated machine the waits stretch and the sound's periods come late on a busy host, so
// the pulse found over a few seconds ranged from 210 to 350 ms (the song's is 284). Each caller
// holds the sound to an offline render instead, here or in the host's tests.
void ExpectMusic(const std::vector<float>& stereo, unsigned int rate) {
  const std::vector<double> envelope = Envelope(stereo, rate);
  ASSERT_GT(envelope.size(), 500U) << "under five seconds recorded";
  const double level = Decibels(RootMeanSquare(envelope, 0, envelope.size()));
  Report("recorded level (dBFS)", Fixed(level));
  EXPECT_GT(level, -40.0) << "the recording is silent";
  const std::optional<double> pulse = OnsetPulseMs(stereo, rate);
  ASSERT_TRUE(pulse.has_value()) << "no repeating onsets";
  Report("onset pulse (ms)", Fixed(*pulse, 0));
}

// The messages the server received, rendered offline at the instants they arrived, with the
// server's SoundFont, gain and rate: what the server should have played.
std::vector<float> RenderReceived(const std::vector<ServerMessage>& received, std::size_t from,
                                  double seconds) {
  auto loaded = LoadSynth(SOUNDFONT, SAMPLE_RATE, 2);
  LoadedSynth* synth = std::get_if<LoadedSynth>(&loaded);
  if (synth == nullptr || received.size() <= from) {
    return {};
  }
  std::vector<FramedMessage> messages;
  for (std::size_t i = from; i < received.size(); ++i) {
    const double at = Seconds(received[i].arrived - received[from].arrived);
    messages.push_back({static_cast<std::size_t>(at * SAMPLE_RATE), received[i].status,
                        received[i].channel, received[i].data1, received[i].data2});
  }
  return Render(synth->synth.get(), messages, static_cast<std::size_t>(seconds * SAMPLE_RATE));
}

// The recording matches the render of the same messages: it sits at the render's level. Its
// onset pulse is measured against the render's, but not held to it: the FluidSynth server, with
// its reverb and chorus, is more than the emulated machine can render in time on a busy host,
// and the periods it loses never reach the recording, so the recording's time runs short (its
// pulse was measured 20 to 30 % short while the render's was the waits' own).
void ExpectRecordingMatchesRender(const std::vector<float>& recording, std::size_t songFrame,
                                  const std::vector<float>& render) {
  ASSERT_GT(render.size(), 2U * 4 * SAMPLE_RATE) << "nothing rendered";
  ASSERT_GE(recording.size(), 2 * songFrame + render.size()) << "the recording is too short";
  const std::vector<float> heard(
      recording.begin() + static_cast<std::ptrdiff_t>(2 * songFrame),
      recording.begin() + static_cast<std::ptrdiff_t>(2 * songFrame + render.size()));
  const std::optional<double> heardPulse = OnsetPulseMs(heard, SAMPLE_RATE);
  const std::optional<double> renderedPulse = OnsetPulseMs(render, SAMPLE_RATE);
  ASSERT_TRUE(renderedPulse.has_value()) << "the render has no repeating onsets";
  ASSERT_TRUE(heardPulse.has_value()) << "the recording has no repeating onsets";
  const std::vector<double> heardEnvelope = Envelope(heard, SAMPLE_RATE);
  const std::vector<double> renderedEnvelope = Envelope(render, SAMPLE_RATE);
  const double heardLevel = Decibels(RootMeanSquare(heardEnvelope, 50, heardEnvelope.size()));
  const double renderedLevel =
      Decibels(RootMeanSquare(renderedEnvelope, 50, renderedEnvelope.size()));
  Report("onset pulse recorded / rendered (ms)",
         Fixed(*heardPulse, 0) + " / " + Fixed(*renderedPulse, 0));
  Report("level recorded / rendered (dBFS)", Fixed(heardLevel) + " / " + Fixed(renderedLevel));
  EXPECT_NEAR(heardLevel, renderedLevel, 2.0);
}

// --- The test machine's parts ------------------------------------------------------------------

class SoundMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/dev/snd/seq"))
        << "no sequencer: these tests run inside the test machine (make test-vm)";
    ASSERT_FALSE(directory_.Path().empty());
  }

  void StartRecorder() {
    recorder_ = std::make_unique<LoopbackRecorder>(LoopbackCapture(substream_), SAMPLE_RATE,
                                                   SND_PCM_FORMAT_S16_LE, 2);
    ASSERT_TRUE(recorder_->Started()) << recorder_->Error();
  }

  // A server on the loopback card, with the options of a plain `fluidsynth -is` session, and
  // any more that are given.
  std::unique_ptr<SynthServer> StartServer(const std::string& id,
                                           const std::vector<std::string>& options = {}) {
    auto server =
        std::make_unique<SynthServer>(id, LoopbackPlayback(substream_), directory_, options);
    if (!server->WaitForPort(seconds(60))) {
      ADD_FAILURE() << "the server's port did not appear:\n" << server->Log();
      return nullptr;
    }
    return server;
  }

  ChildOptions VelmoraOptions() const {
    ChildOptions options;
    options.arguments = {VELMORA_PROGRAM};
    options.unsetEnvironment = {"ALSA_OUTPUT_PORTS"};
    options.stdoutPath = directory_.File("velmora.out");
    options.stderrPath = directory_.File("velmora.err");
    return options;
  }

  bool WaitForBanner(ChildProcess& program, const std::string& stdoutPath,
                     Clock::duration limit = seconds(30)) {
    return WaitUntil([&] { return !ReadFile(stdoutPath).empty() || !program.Running(); }, limit) &&
           program.Running();
  }

  // The port velmora plays through and where it is connected.
  std::vector<PortAddress> VelmoraDestinations() {
    for (const SequencerPortInfo& port : view_.Ports()) {
      if (port.clientName == "velmora" && port.portName == "velmora out") {
        return view_.Destinations(port.address);
      }
    }
    return {};
  }

  void ExpectOnlyTheBanner() {
    EXPECT_EQ(ReadFile(directory_.File("velmora.out")), EXPECTED_BANNER);
    EXPECT_EQ(ReadFile(directory_.File("velmora.err")), "");
  }

  // What the machine says of a recording that came out silent from a server that played: both
  // ends of the substream, the recorder's errors and the server's own messages.
  void ReportSilentRecording(SynthServer& server) {
    Report("loopback substream of a silent recording", LoopbackState(substream_));
    Report("recorder: errors / audio recorded / time since it started (s)",
           std::to_string(recorder_->Overruns()) + " / " +
               Fixed(recorder_->FramesRecorded() / double(SAMPLE_RATE)) + " / " +
               Fixed(Seconds(Clock::now() - recorder_->StartedAt())));
    Report("the server's threads (name, state, waiting in)", ThreadStates(server.Process().Pid()));
    Report("the machine's memory", MemorySummary());
    Report("the server's log", "\n" + server.Log());
  }

  TemporaryDirectory directory_;
  SequencerView view_;
  // The loopback card's substream for the server and the recorder. Each test that plays a
  // server to the card takes one of its own: a substream that a test before had recorded from
  // was seen to record only silence in the next test now and then.
  int substream_ = 0;
  std::unique_ptr<LoopbackRecorder> recorder_;
};

// --- Route 1: a synthesizer server on the sequencer ---------------------------------------------

TEST_F(SoundMachineTest, PlaysTheWholeSongThroughASynthesizerServerOnTheSequencer) {
  ASSERT_NO_FATAL_FAILURE(StartRecorder());
  std::unique_ptr<SynthServer> server = StartServer("route");
  ASSERT_TRUE(server);
  const std::size_t recordedBefore = recorder_->FramesRecorded();
  ChildProcess velmora(VelmoraOptions());
  ASSERT_TRUE(WaitForBanner(velmora, directory_.File("velmora.out")))
      << ReadFile(directory_.File("velmora.err"));
  const std::optional<SequencerPortInfo> synth = view_.FindClient(server->ClientName());
  ASSERT_TRUE(synth.has_value());
  EXPECT_EQ(VelmoraDestinations(), std::vector<PortAddress>{synth->address});

  const std::size_t wanted = SongEvents().size() + SetUpLength();
  ASSERT_TRUE(WaitUntil([&] { return server->Messages().size() >= wanted; }, seconds(120)))
      << "the server received " << server->Messages().size() << " messages";
  velmora.Stop();
  recorder_->Stop();
  ExpectOnlyTheBanner();

  const std::vector<ServerMessage> received = server->Messages();
  ExpectOneRepetitionFrom(received, 0);

  const std::vector<float> recording = recorder_->Samples();
  const std::size_t songFrame = recorder_->FrameAt(received.front().arrived);
  Report("recorded before the program started (s)", Fixed(recordedBefore / double(SAMPLE_RATE), 2));
  Report("recorder overruns", std::to_string(recorder_->Overruns()));
  ASSERT_NO_FATAL_FAILURE(
      ExpectMusic(std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(2 * songFrame),
                                     recording.end()),
                  SAMPLE_RATE));
  ExpectRecordingMatchesRender(recording, songFrame, RenderReceived(received, 0, 10.0));
}

// --- ALSA_OUTPUT_PORTS ---------------------------------------------------------------------------

TEST_F(SoundMachineTest, AlsaOutputPortsChoosesTheNamedPortAndOtherwiseTheSynthesizer) {
  // A server that plays to nowhere, at little cost: only its port matters here.
  SynthServer server("choice", "hw:Dummy,0,0", directory_, {"-r", "22050", "-R", "0", "-C", "0"});
  const std::optional<SequencerPortInfo> synth = server.WaitForPort(seconds(60));
  ASSERT_TRUE(synth.has_value()) << server.Log();
  const std::optional<SequencerPortInfo> through = view_.FindClient("Midi Through");
  const std::optional<SequencerPortInfo> virmidi = view_.FindClient("Virtual Raw MIDI");
  ASSERT_TRUE(through && virmidi) << "the machine has no Midi Through or no VirMIDI port";
  // Both come before the server in the sequencer's order, so the automatic choice passes them by.
  ASSERT_LT(through->address.client, synth->address.client);
  ASSERT_LT(virmidi->address.client, synth->address.client);

  const struct {
    const char* label;
    std::optional<std::string> value;
    PortAddress expected;
  } cases[] = {
      {"not set", std::nullopt, synth->address},
      {"a client number", std::to_string(virmidi->address.client) + ":0", virmidi->address},
      {"a client name", "Midi Through", through->address},
      {"a port name", virmidi->portName, virmidi->address},
      {"the start of a client name", "Virtual Raw", virmidi->address},
      {"the start of the server's name", "FLUID", synth->address},
      {"a list whose first entry is missing", "No Such Synth:0,Midi Through", through->address},
      {"nothing that matches", "No Such Synth", synth->address},
      {"only our own client", "velmora", synth->address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ": " + c.value.value_or("(unset)"));
    ChildOptions options = VelmoraOptions();
    if (c.value) {
      options.environment["ALSA_OUTPUT_PORTS"] = *c.value;
    }
    ChildProcess velmora(options);
    ASSERT_TRUE(WaitForBanner(velmora, options.stdoutPath)) << ReadFile(options.stderrPath);
    const std::vector<PortAddress> destinations = VelmoraDestinations();
    velmora.Stop();
    EXPECT_EQ(destinations, std::vector<PortAddress>{c.expected});
    Report(std::string("ALSA_OUTPUT_PORTS ") + c.label,
           destinations.empty() ? "not connected"
                                : std::to_string(destinations[0].client) + ":" +
                                      std::to_string(destinations[0].port));
    ExpectOnlyTheBanner();
  }
}

// --- The embedded synthesizer on the card, without an audio server
// --------------------------------

TEST_F(SoundMachineTest, TheEmbeddedSynthesizerPlaysOnTheCardAtLowLatencyWithoutAnAudioServer) {
  // No synthesizer on the sequencer (Midi Through and VirMIDI are never taken by themselves) and
  // no audio server: ALSA's default device, the first card, gets the music.
  ChildProcess velmora(VelmoraOptions());
  ASSERT_TRUE(WaitForBanner(velmora, directory_.File("velmora.out")))
      << ReadFile(directory_.File("velmora.err"));
  EXPECT_TRUE(VelmoraDestinations().empty());
  std::optional<StreamSettings> settings;
  ASSERT_TRUE(
      WaitUntil([&] { return (settings = OpenPlaybackSettings(0, 0)).has_value(); }, seconds(10)))
      << "nothing plays to the loopback card";
  const double latencyMs = 1000.0 * static_cast<double>(settings->bufferFrames) / settings->rate;
  Report("the card's settings (hw_params)",
         settings->format + ", " + std::to_string(settings->rate) + " Hz, " +
             std::to_string(settings->channels) + " channels, periods of " +
             std::to_string(settings->periodFrames) + " frames, buffer " +
             std::to_string(settings->bufferFrames) + " frames");
  Report("output latency (ms)", Fixed(latencyMs));

  const snd_pcm_format_t format = snd_pcm_format_value(settings->format.c_str());
  LoopbackRecorder recorder("hw:Loopback,1," + std::to_string(settings->substream), settings->rate,
                            format, settings->channels);
  ASSERT_TRUE(recorder.Started()) << recorder.Error();
  std::this_thread::sleep_for(seconds(8));
  ASSERT_TRUE(velmora.Running()) << "stopped by itself:\n"
                                 << ReadFile(directory_.File("velmora.err"));
  velmora.Stop();
  recorder.Stop();
  ExpectOnlyTheBanner();
  ASSERT_EQ(settings->channels, 2U);
  // The host's tests hold the embedded synthesizer's sound to the offline render, and hold it
  // whole on a busy host; here, where emulation stretches every wait, the dropouts are counted.
  const std::vector<float> recorded = recorder.Samples();
  const std::vector<double> envelope = Envelope(recorded, settings->rate);
  // From the first sound to the last, which the program's stop cuts off.
  const auto sounding = [](double level) { return level > 0; };
  const auto first = static_cast<std::size_t>(
      std::find_if(envelope.begin(), envelope.end(), sounding) - envelope.begin());
  const auto last = static_cast<std::size_t>(
      envelope.rend() - std::find_if(envelope.rbegin(), envelope.rend(), sounding));
  Report("dropouts (10 ms frames 55 dB under their surroundings)",
         std::to_string(Dropouts(envelope, first, last).size()) + " in " +
             Fixed(static_cast<double>(last - std::min(first, last)) / 100.0) + " s");
  ExpectMusic(recorded, settings->rate);
  EXPECT_LE(latencyMs, 50.0);
}

// --- Stopped while playing on the server ---------------------------------------------------------

struct StopMeasurement {
  double lastSilencingMs = 0;       // the last All Notes Off / All Sound Off, after the signal
  double silencedByMs = 0;          // when the last channel got its first of them, after the signal
  bool notesOffEverywhere = false;  // All Notes Off on every channel
  bool soundOffEverywhere = false;  // All Sound Off on every channel
  bool silencedEverywhere = false;  // one or the other on every channel
  std::size_t heldAfter = 0;
  double levelBeforeDb = 0;           // the second before the signal
  double levelAfterDb = 0;            // 300 ms from 300 ms after the last of those messages
  std::size_t silencingMessages = 0;  // the stop's All Notes/Sound Off and Reset All Controllers
  int lostAtServer = -1;  // events the server's input pool had no room for, -1 if not known
};

// Stops a program that has played for a while on `server` with `signal`, and measures the
// server's messages and its sound around that moment.
class StopTest : public SoundMachineTest {
 protected:
  // Without reverb and chorus, whose tails no MIDI message cuts short: what sounds after the
  // stop is the voices alone. (It also spares the emulated machine some work.)
  const std::vector<std::string> WITHOUT_EFFECTS = {"-R", "0", "-C", "0"};

  // `endWithin`, where given: the program is measured once it has ended, for a stop that can
  // take longer than the wait below on a busy host (Wine's, which starts a thread for it).
  StopMeasurement StopWithSignal(ChildProcess& program, int signal, std::size_t from,
                                 SynthServer& server, milliseconds endWithin = milliseconds(0)) {
    StopMeasurement measured;
    const std::optional<InputPool> poolBefore = ClientInputPool(server.ClientName());
    const Clock::time_point signalAt = Clock::now();
    kill(program.Pid(), signal);
    program.WaitFor(endWithin);
    std::this_thread::sleep_for(milliseconds(1500));
    const std::vector<ServerMessage> messages = server.Messages();
    std::map<int, std::pair<bool, bool>> silenced;  // channel: all notes off, all sound off
    std::map<int, double> firstSilencingMs;
    for (std::size_t i = from; i < messages.size(); ++i) {
      const ServerMessage& m = messages[i];
      if (m.arrived >= signalAt && m.status == 0xB0 &&
          (m.data1 == 123 || m.data1 == 120 || m.data1 == 121)) {
        ++measured.silencingMessages;
      }
      if (m.arrived >= signalAt && m.status == 0xB0 && (m.data1 == 123 || m.data1 == 120)) {
        (m.data1 == 123 ? silenced[m.channel].first : silenced[m.channel].second) = true;
        firstSilencingMs.try_emplace(m.channel, 1000 * Seconds(m.arrived - signalAt));
        measured.lastSilencingMs =
            std::max(measured.lastSilencingMs, 1000 * Seconds(m.arrived - signalAt));
      }
    }
    measured.notesOffEverywhere = measured.soundOffEverywhere = measured.silencedEverywhere = true;
    for (int channel = 0; channel < 16; ++channel) {
      measured.notesOffEverywhere &= silenced[channel].first;
      measured.soundOffEverywhere &= silenced[channel].second;
      measured.silencedEverywhere &= silenced[channel].first || silenced[channel].second;
      measured.silencedByMs = std::max(measured.silencedByMs, firstSilencingMs[channel]);
    }
    const std::optional<InputPool> poolAfter = ClientInputPool(server.ClientName());
    if (poolBefore && poolAfter) {
      measured.lostAtServer = poolAfter->allocFailures - poolBefore->allocFailures;
    }
    measured.heldAfter = HeldKeys(messages, from).size();
    // The envelope from a second before the signal on: the whole recording, minutes long in the
    // Wine test, would cost the emulated machine seconds each stop.
    const std::size_t signalEnvelopeFrame = recorder_->FrameAt(signalAt) / ENVELOPE_FRAME;
    const std::size_t firstEnvelopeFrame =
        signalEnvelopeFrame - std::min<std::size_t>(signalEnvelopeFrame, 100);
    const std::vector<double> envelope =
        Envelope(recorder_->SamplesFrom(firstEnvelopeFrame * ENVELOPE_FRAME), SAMPLE_RATE);
    const std::size_t signalFrame = signalEnvelopeFrame - firstEnvelopeFrame;
    // The emulated server's output lags its input by up to a few hundred milliseconds.
    const auto quietFrom =
        signalFrame + static_cast<std::size_t>((measured.lastSilencingMs + 300) / 10);
    measured.levelBeforeDb = Decibels(RootMeanSquare(
        envelope, signalFrame - std::min<std::size_t>(signalFrame, 100), signalFrame));
    measured.levelAfterDb = Decibels(RootMeanSquare(envelope, quietFrom, quietFrom + 30));
    return measured;
  }

  // The machine's longest stalls since the stop before: they tell a machine that stopped
  // running from a card that stopped taking a server's sound.
  void ReportStalls(const std::string& label) {
    const StallWatch::Longest longest = stalls_.Take();
    Report(label +
               ": the machine's longest stall since the stop before, at real-time / normal "
               "priority (ms)",
           Fixed(longest.realTimeMs) + " / " + Fixed(longest.normalMs));
  }

  // Whether a stop's sound tells anything: not where the server's audio had ended by the time it
  // was measured (SynthServer::AudioEnded), which leaves the recording silent while the server
  // still gets every message. Such a stop is judged by its messages and its end alone, and made
  // again.
  static bool Heard(const SynthServer& server) { return !server.AudioEnded(); }

  // Replaces a server whose audio has ended by a new one from `start` (the same name, so that
  // what points at it still does), at most MOST_NEW_SERVERS times in a test: a machine that keeps
  // failing so still fails it.
  void ReplaceIfItsAudioEnded(std::unique_ptr<SynthServer>& server,
                              const std::function<std::unique_ptr<SynthServer>()>& start) {
    if (!server->AudioEnded()) {
      return;
    }
    ++newServers_;
    Report("the server's audio ended, new servers in this test so far",
           std::to_string(newServers_) + "; its log:\n" + server->Log());
    ASSERT_LE(newServers_, MOST_NEW_SERVERS) << "the server's audio keeps ending";
    server.reset();
    server = start();
    ASSERT_TRUE(server);
  }

  // Everything but the time: All Notes Off and All Sound Off on every channel, as the program
  // sends them (on Windows before the system's midiOutReset, which under Wine sends All Sound
  // Off and Sustain off, never All Notes Off), no key held, sound before and none after.
  // Where the stop was not `heard`, its sound is reported and not judged.
  void ExpectSilenced(const StopMeasurement& measured, const std::string& label,
                      bool heard = true) {
    Report(label +
               ": every channel silenced / last All Notes Off or All Sound Off (ms after the "
               "signal)",
           Fixed(measured.silencedByMs, 0) + " / " + Fixed(measured.lastSilencingMs, 0));
    Report(label + ": keys held at the server afterwards", std::to_string(measured.heldAfter));
    Report(label + ": level before / after (dBFS)",
           Fixed(measured.levelBeforeDb) + " / " + Fixed(measured.levelAfterDb));
    Report(
        label + ": silencing messages at the server / events its input pool had no room for",
        std::to_string(measured.silencingMessages) + " / " + std::to_string(measured.lostAtServer));
    EXPECT_TRUE(measured.soundOffEverywhere) << "not every channel got All Sound Off";
    EXPECT_TRUE(measured.notesOffEverywhere) << "not every channel got All Notes Off";
    EXPECT_EQ(measured.heldAfter, 0U);
    if (heard) {
      EXPECT_GT(measured.levelBeforeDb, -40.0) << "nothing was playing";
      EXPECT_LT(measured.levelAfterDb, -60.0) << "the server still sounds";
    }
  }

  static constexpr int MOST_NEW_SERVERS = 3;
  StallWatch stalls_;
  int newServers_ = 0;
};

// In emulation on a busy host a process can wait a few hundred milliseconds for a CPU now and
// then, so the time to silence is taken as the best of a few stops; every stop must silence.
constexpr double SILENCE_WITHIN_MS = 100;

// Waits until the program has played on `server` for `length` since message `from`, with keys
// held.
bool PlayedFor(SynthServer& server, std::size_t from, Clock::duration length) {
  return WaitUntil(
      [&] {
        const std::vector<ServerMessage> messages = server.Messages();
        return messages.size() > from && Clock::now() - messages[from].arrived >= length &&
               !HeldKeys(messages, from).empty();
      },
      seconds(60));
}

TEST_F(StopTest, EachStoppingSignalSilencesTheServerAndEndsTheProgramAsTheSignalWould) {
  substream_ = 3;
  ASSERT_NO_FATAL_FAILURE(StartRecorder());
  std::unique_ptr<SynthServer> server = StartServer("stop", WITHOUT_EFFECTS);
  ASSERT_TRUE(server);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string label = std::string("velmora, ") + sigabbrev_np(signal);
    SCOPED_TRACE(label);
    double fastest = 1e9;
    bool heardOne = false;
    for (int attempt = 0; attempt < 3 && (fastest > SILENCE_WITHIN_MS || !heardOne); ++attempt) {
      const std::size_t from = server->Messages().size();
      ChildProcess velmora(VelmoraOptions());
      ASSERT_TRUE(WaitForBanner(velmora, directory_.File("velmora.out")))
          << ReadFile(directory_.File("velmora.err"));
      ASSERT_TRUE(PlayedFor(*server, from, seconds(4))) << "the song did not get going";
      ASSERT_GT(recorder_->FramesRecorded(), 0U)
          << "the recorder got nothing (" << recorder_->Overruns() << " errors)";
      const StopMeasurement measured = StopWithSignal(velmora, signal, from, *server);
      const std::optional<ChildEnd> end = velmora.WaitFor(seconds(3));
      ASSERT_TRUE(end.has_value()) << "still running after the signal";
      EXPECT_FALSE(end->exited);
      EXPECT_EQ(end->code, signal);
      const bool heard = Heard(*server);
      ExpectSilenced(measured, label, heard);
      ReportStalls(label);
      if (measured.levelBeforeDb < -40.0) {
        ReportSilentRecording(*server);
      }
      ExpectOnlyTheBanner();
      fastest = std::min(fastest, measured.lastSilencingMs);
      ASSERT_NO_FATAL_FAILURE(
          ReplaceIfItsAudioEnded(server, [&] { return StartServer("stop", WITHOUT_EFFECTS); }));
      heardOne |= heard;
      if (!heard) {
        --attempt;  // made again: each signal is heard stopping the server
      }
    }
    EXPECT_LE(fastest, SILENCE_WITHIN_MS) << "never silenced in time in three stops";
  }
}

// --- The synthesizer killed and started again mid-song
// ----------------------------------------------

TEST_F(SoundMachineTest, PlaysOnWithTheSongsInstrumentsWhenTheSynthesizerComesBack) {
  // Without reverb and chorus, to spare the emulated machine, whose CPU time is measured here.
  const std::vector<std::string> withoutEffects = {"-R", "0", "-C", "0"};
  substream_ = 2;
  ASSERT_NO_FATAL_FAILURE(StartRecorder());
  std::unique_ptr<SynthServer> first = StartServer("restart", withoutEffects);
  ASSERT_TRUE(first);
  ChildProcess velmora(VelmoraOptions());
  ASSERT_TRUE(WaitForBanner(velmora, directory_.File("velmora.out")))
      << ReadFile(directory_.File("velmora.err"));
  ASSERT_TRUE(PlayedFor(*first, 0, seconds(3))) << "the song did not get going";

  // The CPU the program takes while it plays, and while the synthesizer is gone: emulation
  // makes every clock read and wait dear, so the first tells what the second may cost.
  const auto cpuOver = [&](Clock::duration length) -> std::optional<double> {
    const std::optional<double> before = CpuSeconds(velmora.Pid());
    std::this_thread::sleep_for(length);
    const std::optional<double> after = CpuSeconds(velmora.Pid());
    if (!before || !after) {
      return std::nullopt;
    }
    return 100 * (*after - *before) / Seconds(length);
  };
  const std::optional<double> playingPercent = cpuOver(seconds(4));
  first->Process().Kill();
  std::this_thread::sleep_for(milliseconds(500));
  const std::optional<double> gonePercent = cpuOver(seconds(5));
  ASSERT_TRUE(velmora.Running()) << "stopped without a synthesizer:\n"
                                 << ReadFile(directory_.File("velmora.err"));
  ASSERT_TRUE(playingPercent && gonePercent);
  Report("CPU while playing / while the synthesizer is gone (% of a core)",
         Fixed(*playingPercent, 2) + " / " + Fixed(*gonePercent, 2));
  // Under 1 % of a core, or, where emulation makes even playing dearer than that, no more than
  // playing costs: a program that spun would take a whole core.
  EXPECT_LT(*gonePercent, std::max(1.0, *playingPercent + 0.5));

  std::unique_ptr<SynthServer> second = StartServer("restart", withoutEffects);
  ASSERT_TRUE(second);
  const Clock::time_point portAt = second->PortSeenAt();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<ServerMessage> messages = second->Messages();
        return std::any_of(messages.begin(), messages.end(),
                           [](const ServerMessage& m) { return m.status == 0x90; });
      },
      seconds(10)))
      << "no note reached the new server";
  std::this_thread::sleep_for(seconds(3));
  ASSERT_TRUE(velmora.Running());
  const std::vector<PortAddress> destinations = VelmoraDestinations();
  velmora.Stop();
  recorder_->Stop();
  ExpectOnlyTheBanner();
  const std::optional<SequencerPortInfo> secondPort = second->WaitForPort(seconds(1));
  ASSERT_TRUE(secondPort.has_value());
  EXPECT_EQ(destinations, std::vector<PortAddress>{secondPort->address});

  // Before its first note the new server got every channel's volume and the song's programs.
  const std::vector<ServerMessage> messages = second->Messages();
  const auto firstNote = std::find_if(messages.begin(), messages.end(),
                                      [](const ServerMessage& m) { return m.status == 0x90; });
  std::map<int, int> programs;
  std::set<int> volumes;
  for (auto m = messages.begin(); m != firstNote; ++m) {
    if (m->status == 0xC0) {
      programs[m->channel] = m->data1;
    } else if (m->status == 0xB0 && m->data1 == 7 && m->data2 == 127) {
      volumes.insert(m->channel);
    }
  }
  EXPECT_EQ(programs, BuildFullOrchestra().programs);
  EXPECT_EQ(volumes.size(), 16U);
  Report("first message at the new server after its port (ms)",
         Fixed(1000 * Seconds(messages.front().arrived - portAt), 0));

  // Heard again: the first loud 10 ms of the recording after the new port appeared.
  const std::vector<double> envelope = Envelope(recorder_->Samples(), SAMPLE_RATE);
  const std::size_t portFrame = recorder_->FrameAt(portAt) / ENVELOPE_FRAME;
  std::size_t loud = portFrame;
  while (loud < envelope.size() && Decibels(envelope[loud]) < -40.0) {
    ++loud;
  }
  ASSERT_LT(loud, envelope.size()) << "no sound after the restart";
  const double heardAfter = static_cast<double>(loud - portFrame) / 100.0;
  Report("sound back after the new port (s)", Fixed(heardAfter, 2));
  EXPECT_LT(heardAfter, 1.0);
}

// --- The Windows build under Wine ----------------------------------------------------------------

// Wine's name for a sequencer port, as its MIDI driver lists it: "client - port" when that fits
// the 31 characters of a device name, otherwise the port's name alone.
std::string WineDeviceName(const std::string& clientName, const std::string& portName) {
  if (clientName.size() + portName.size() + 3 < 32) {
    return clientName + " - " + portName;
  }
  return portName.substr(0, 31);
}

const char* const MIDI_MAP_KEY =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Multimedia\\MIDIMap";
// The servers of the Wine tests, "FLUID Synth (windows)" with the port
// "Synth input port (windows:0)".
const std::string WINE_SERVER_ID = "windows";
const std::string WINE_SERVER_PORT = "Synth input port (" + WINE_SERVER_ID + ":0)";

// The Wine prefix made on the host for the machine, with one Wine session kept running for it
// while the Wine tests last (a cold start of Wine in the emulated machine takes a minute or
// more). The machine's overlay takes whatever Wine writes into the prefix (the registry), in
// memory, so the prefix on the host stays as it was made; it is far too big (some 700 MB of
// built-in DLLs) to copy in whole. Wine's MIDI mapper is pointed at the tests' server by the
// device's name (szPname), as a user would.
class WineTest : public StopTest {
 protected:
  struct Session {
    std::string program;
    std::string prefix;
    TemporaryDirectory logs;
    std::unique_ptr<ChildProcess> server;
    std::string problem;
  };
  static std::unique_ptr<Session> session_;

  static ChildOptions WineOptions(std::vector<std::string> arguments) {
    ChildOptions options;
    options.arguments = std::move(arguments);
    options.environment = {{"WINEPREFIX", session_->prefix},
                           {"WINEDEBUG", "-all"},
                           {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    options.unsetEnvironment = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.stdoutPath = session_->logs.File("wine.out");
    options.stderrPath = session_->logs.File("wine.err");
    return options;
  }

  static void SetUpTestSuite() {
    const char* program = std::getenv("VELMORA_WINDOWS_PROGRAM");
    const char* prefix = std::getenv("VELMORA_VM_WINEPREFIX");
    if (program == nullptr || prefix == nullptr) {
      return;
    }
    session_ = std::make_unique<Session>();
    session_->program = program;
    session_->prefix = prefix;
    session_->server =
        std::make_unique<ChildProcess>(WineOptions({FindProgram("wineserver"), "-f", "-p"}));
    const Clock::time_point started = Clock::now();
    ChildProcess reg(WineOptions(
        {FindProgram("wine"), "reg", "add", MIDI_MAP_KEY, "/v", "szPname", "/t", "REG_SZ", "/d",
         WineDeviceName("FLUID Synth (" + WINE_SERVER_ID + ")", WINE_SERVER_PORT), "/f"}));
    const std::optional<ChildEnd> end = reg.WaitFor(seconds(300));
    if (!end || !end->exited || end->code != 0) {
      session_->problem = "reg add failed:\n" + ReadFile(session_->logs.File("wine.err"));
    }
    std::cout << "    measured: Wine's first start in the machine (s): "
              << Fixed(Seconds(Clock::now() - started), 1) << std::endl;
  }

  static void TearDownTestSuite() {
    if (session_) {
      ChildProcess ending(WineOptions({FindProgram("wineserver"), "-k"}));
      ending.WaitFor(seconds(30));
      session_->server->Stop();
      session_.reset();
    }
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StopTest::SetUp());
    if (!session_) {
      GTEST_SKIP() << "VELMORA_WINDOWS_PROGRAM and VELMORA_VM_WINEPREFIX name the Windows build "
                      "and a Wine prefix (make test-vm gives them)";
    }
    ASSERT_EQ(session_->problem, "");
  }

  // The server the registry names; its names are checked against the registry's.
  std::unique_ptr<SynthServer> StartNamedServer(const std::vector<std::string>& options = {}) {
    std::unique_ptr<SynthServer> server = StartServer(WINE_SERVER_ID, options);
    if (server) {
      const std::optional<SequencerPortInfo> port = view_.FindClient(server->ClientName());
      EXPECT_TRUE(port && port->portName == WINE_SERVER_PORT);
      Report("szPname", WineDeviceName(port->clientName, port->portName));
    }
    return server;
  }

  ChildOptions ProgramOptions() const {
    ChildOptions options = WineOptions({FindProgram("wine"), session_->program});
    options.stdoutPath = directory_.File("velmora.exe.out");
    options.stderrPath = directory_.File("velmora.exe.err");
    return options;
  }
};

std::unique_ptr<WineTest::Session> WineTest::session_;

TEST_F(WineTest, TheMidiMapperPlaysTheSongOnTheSynthesizerNamedInWinesRegistry) {
  // A plain port of another program, older than the server: without the registry's choice the
  // mapper would take it, as it takes the first port on the sequencer.
  const std::optional<PortAddress> decoy = view_.CreateInputPort("plain input");
  ASSERT_TRUE(decoy.has_value());
  substream_ = 4;
  ASSERT_NO_FATAL_FAILURE(StartRecorder());
  std::unique_ptr<SynthServer> server = StartNamedServer();
  ASSERT_TRUE(server);

  const Clock::time_point started = Clock::now();
  ChildProcess velmora(ProgramOptions());
  ASSERT_TRUE(WaitForBanner(velmora, directory_.File("velmora.exe.out"), seconds(180)))
      << ReadFile(directory_.File("velmora.exe.err"));
  // The banner comes only after midiOutOpen(MIDI_MAPPER) returned 0.
  EXPECT_NE(ReadFile(directory_.File("velmora.exe.out")).find(BANNER_BYTES), std::string::npos);
  Report("banner after (s)", Fixed(Seconds(Clock::now() - started), 1));

  const std::size_t wanted = SongEvents().size() + SetUpLength();
  ASSERT_TRUE(WaitUntil([&] { return server->Messages().size() >= wanted; }, seconds(150)))
      << "the server received " << server->Messages().size() << " messages";
  ASSERT_TRUE(velmora.Running());
  Report("loopback substream while playing", LoopbackState(substream_));
  Report("recorder: frames recorded / errors", std::to_string(recorder_->FramesRecorded()) + " / " +
                                                   std::to_string(recorder_->Overruns()));
  velmora.Kill();
  recorder_->Stop();

  const std::vector<ServerMessage> received = server->Messages();
  ExpectOneRepetitionFrom(received, 0);
  EXPECT_EQ(view_.EventsReceived(), 0) << "the mapper played on the plain port";
  const std::vector<float> recording = recorder_->Samples();
  const std::size_t songFrame = recorder_->FrameAt(received.front().arrived);
  const std::vector<float> render = RenderReceived(received, 0, 10.0);
  const std::vector<double> renderEnvelope = Envelope(render, SAMPLE_RATE);
  Report("level of the render of the first 10 s (dBFS)",
         Fixed(Decibels(RootMeanSquare(renderEnvelope, 0, renderEnvelope.size()))));
  const std::vector<double> heardEnvelope = Envelope(
      std::vector<float>(recording.begin() +
                             static_cast<std::ptrdiff_t>(std::min(2 * songFrame, recording.size())),
                         recording.end()),
      SAMPLE_RATE);
  if (Decibels(RootMeanSquare(heardEnvelope, 0, heardEnvelope.size())) < -40.0) {
    ReportSilentRecording(*server);
  }
  ASSERT_NO_FATAL_FAILURE(
      ExpectMusic(std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(2 * songFrame),
                                     recording.end()),
                  SAMPLE_RATE));
  ExpectRecordingMatchesRender(recording, songFrame, render);
}

// Wine turns SIGINT into the console's Ctrl+C event (a few-line program with its own handler
// gets it there, console or not); Ctrl+Break and closing the console window have no signal of
// their own, so they are not tried here. Windows ends a program on Ctrl+C with
// STATUS_CONTROL_C_EXIT, and a Windows exit code reaches Linux as its low byte.
constexpr int CTRL_C_EXIT_STATUS = 0xC000013A & 0xFF;
// Every stop must silence and end as Windows would; a fault that shows once in a few stops (a
// note sent after the reset, a crash on the way out) shows in this many.
constexpr int CTRL_C_STOPS = 20;

TEST_F(WineTest, EachOfManyCtrlCStopsSilencesTheServerAndEndsTheProgramAsWindowsWould) {
  substream_ = 5;
  ASSERT_NO_FATAL_FAILURE(StartRecorder());
  std::unique_ptr<SynthServer> server = StartNamedServer(WITHOUT_EFFECTS);
  ASSERT_TRUE(server);
  double fastest = 1e9;
  double slowest = 0;
  double loudestAfterDb = -1000;
  std::size_t mostHeld = 0;
  std::map<std::string, int> ends;
  // Stops are made until CTRL_C_STOPS of them were heard (see Heard).
  int stop = 0;
  for (int heardStops = 0; heardStops < CTRL_C_STOPS;) {
    ++stop;
    const std::string label = "velmora.exe, Ctrl+C " + std::to_string(stop);
    SCOPED_TRACE(label);
    const std::size_t from = server->Messages().size();
    ChildProcess velmora(ProgramOptions());
    ASSERT_TRUE(WaitForBanner(velmora, directory_.File("velmora.exe.out"), seconds(180)))
        << ReadFile(directory_.File("velmora.exe.err"));
    ASSERT_TRUE(PlayedFor(*server, from, seconds(4))) << "the song did not get going";
    const StopMeasurement measured = StopWithSignal(velmora, SIGINT, from, *server, seconds(30));
    const std::optional<ChildEnd> end = velmora.WaitFor(seconds(1));
    ASSERT_TRUE(end.has_value()) << "still running after Ctrl+C";
    const std::string how = end->exited ? "exit status " + std::to_string(end->code)
                                        : std::string("signal ") + sigabbrev_np(end->code);
    ++ends[how];
    EXPECT_TRUE(end->exited && end->code == CTRL_C_EXIT_STATUS) << how;
    const bool heard = Heard(*server);
    ExpectSilenced(measured, label, heard);
    ReportStalls(label);
    Report(label +
               ": audio recorded / time since the recorder started (s), the recorder's errors; "
               "the machine's memory",
           Fixed(recorder_->FramesRecorded() / double(SAMPLE_RATE)) + " / " +
               Fixed(Seconds(Clock::now() - recorder_->StartedAt())) + ", " +
               std::to_string(recorder_->Overruns()) + "; " + MemorySummary());
    if (measured.levelBeforeDb < -40.0) {
      ReportSilentRecording(*server);
    }
    // Timed by the last channel to be silenced: the reset that follows under Wine repeats what
    // the program sent. A stop that silenced nothing has no time to count.
    if (measured.silencedEverywhere) {
      fastest = std::min(fastest, measured.silencedByMs);
    }
    slowest = std::max(slowest, measured.silencedByMs);
    mostHeld = std::max(mostHeld, measured.heldAfter);
    if (heard) {
      loudestAfterDb = std::max(loudestAfterDb, measured.levelAfterDb);
      ++heardStops;
    }
    ASSERT_NO_FATAL_FAILURE(
        ReplaceIfItsAudioEnded(server, [&] { return StartNamedServer(WITHOUT_EFFECTS); }));
  }
  std::string endings;
  for (const auto& [how, count] : ends) {
    endings += (endings.empty() ? "" : ", ") + std::to_string(count) + " x " + how;
  }
  Report("velmora.exe, " + std::to_string(stop) + " Ctrl+C stops: how it ended", endings);
  Report("velmora.exe, Ctrl+C stops: silenced after (ms), fastest / slowest",
         Fixed(fastest, 0) + " / " + Fixed(slowest, 0));
  Report("velmora.exe, Ctrl+C stops: most keys held / loudest level after (dBFS)",
         std::to_string(mostHeld) + " / " + Fixed(loudestAfterDb));
  EXPECT_LE(fastest, SILENCE_WITHIN_MS) << "never silenced in time";
}

}  // namespace
