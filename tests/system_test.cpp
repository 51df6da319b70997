// The real program through the real platform layer: once with no sound to be had, and once
// playing into a private audio server whose output is recorded and listened to.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/console_texts.h"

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

TEST(NoSoundTest, SaysItCannotOpenTheDeviceAndEndsWithStatusOneQuickly) {
  const TemporaryDirectory directory;
  ASSERT_FALSE(directory.Path().empty());
  ChildOptions options = NoSoundOptions(directory);
  options.stdoutPath = directory.File("stdout");
  options.stderrPath = directory.File("stderr");

  ChildProcess velmora(options);
  ASSERT_TRUE(velmora.Started());
  const std::optional<ChildEnd> end = velmora.WaitFor(seconds(2));
  ASSERT_TRUE(end.has_value()) << "still running after two seconds";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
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

    ChildProcess velmora(options);
    ASSERT_TRUE(velmora.Started());
    const std::optional<ChildEnd> end = velmora.WaitFor(seconds(2));
    ASSERT_TRUE(end.has_value()) << "still running after two seconds";
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 1);
    EXPECT_EQ(out.ReadWritten(), "");
    EXPECT_EQ(err.ReadWritten(), c.shown);
  }
}

// --- Real sound ------------------------------------------------------------------------------

constexpr int SAMPLE_RATE = 44100;
constexpr double DRUM_EIGHTH_MS = 2 * 142.0;

// The recording's onset strength: the rise, frame to frame, of the loudness of the sample
// differences. Differencing brings out the attacks above the notes that only sustain, and the
// 5 ms frames absorb the few milliseconds by which the synthesizer's blocks move an onset.
struct OnsetStrength {
  std::vector<double> values;
  double frameMs;
};

OnsetStrength OnsetStrengthOf(const std::vector<int16_t>& samples) {
  constexpr std::size_t FRAME = SAMPLE_RATE / 200;
  std::vector<double> loudness;
  for (std::size_t start = 1; start + FRAME <= samples.size(); start += FRAME) {
    double sum = 0;
    for (std::size_t i = start; i < start + FRAME; ++i) {
      const double difference = static_cast<double>(samples[i]) - samples[i - 1];
      sum += difference * difference;
    }
    loudness.push_back(std::sqrt(sum / FRAME));
  }
  OnsetStrength onset{std::vector<double>(loudness.size(), 0.0), 1000.0 * FRAME / SAMPLE_RATE};
  for (std::size_t k = 1; k < loudness.size(); ++k) {
    onset.values[k] = std::max(0.0, loudness[k] - loudness[k - 1]);
  }
  return onset;
}

struct Peak {
  double lagMs;
  double height;
};

// The local maxima of the autocorrelation of the onset strength (its mean removed) between two
// lags, shortest first.
std::vector<Peak> AutocorrelationPeaks(const OnsetStrength& onset, double fromMs, double toMs) {
  const std::vector<double>& values = onset.values;
  if (values.empty()) {
    return {};
  }
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
  const auto correlation = [&](std::size_t lag) {
    double sum = 0;
    for (std::size_t k = 0; k + lag < values.size(); ++k) {
      sum += (values[k] - mean) * (values[k + lag] - mean);
    }
    return sum;
  };
  const auto firstLag = static_cast<std::size_t>(fromMs / onset.frameMs);
  const auto lastLag = std::min(static_cast<std::size_t>(toMs / onset.frameMs), values.size() - 2);
  std::vector<Peak> peaks;
  for (std::size_t lag = std::max<std::size_t>(firstLag, 1); lag <= lastLag; ++lag) {
    const double here = correlation(lag);
    if (here >= correlation(lag - 1) && here > correlation(lag + 1)) {
      peaks.push_back({lag * onset.frameMs, here});
    }
  }
  return peaks;
}

std::optional<Peak> Highest(const std::vector<Peak>& peaks) {
  const auto highest = std::max_element(
      peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.height < b.height; });
  return highest == peaks.end() ? std::nullopt : std::optional<Peak>(*highest);
}

double RootMeanSquare(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (const int16_t sample : samples) {
    sum += static_cast<double>(sample) * sample;
  }
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

std::vector<int16_t> ReadSamples(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Little-endian signed 16-bit, as recorded.
    const auto low = static_cast<uint8_t>(bytes[2 * i]);
    const auto high = static_cast<uint8_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8)));
  }
  return samples;
}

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

template <typename Condition>
bool WaitUntil(Condition condition, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// A private PulseAudio server with one null sink, and a recorder on that sink's monitor. Both
// are stopped and their directory removed when the test ends, however it ends.
class RealSoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.Path().empty());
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

    ChildOptions recorder;
    recorder.arguments = {PAREC_PROGRAM,
                          "--server=unix:" + socket,
                          "--device=velmora_test.monitor",
                          "--format=s16le",
                          "--rate=" + std::to_string(SAMPLE_RATE),
                          "--channels=1",
                          "--latency-msec=20",
                          "--raw"};
    recorder.stdoutPath = RecordingPath();
    recorder.stderrPath = directory_.File("parec.log");
    recorder_ = std::make_unique<ChildProcess>(recorder);
    ASSERT_TRUE(recorder_->Started());
    // The null sink's monitor delivers silence while nothing plays: data means it records.
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(RecordingPath()).empty(); }, seconds(10)))
        << "the recorder did not start:\n"
        << ReadFile(recorder.stderrPath);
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

  std::map<std::string, std::string> PrivateEnvironment() const {
    return {{"XDG_RUNTIME_DIR", directory_.Path()},
            {"HOME", directory_.Path()},
            {"PULSE_RUNTIME_PATH", directory_.File("pulse")}};
  }

  std::string ServerAddress() const { return "unix:" + directory_.File("native"); }
  std::string RecordingPath() const { return directory_.File("recording.raw"); }

  std::unique_ptr<ChildProcess> StartVelmora() const {
    ChildOptions options;
    options.arguments = {VELMORA_PROGRAM};
    options.environment = PrivateEnvironment();
    options.environment["PULSE_SERVER"] = ServerAddress();
    options.stdoutPath = directory_.File("velmora.out");
    options.stderrPath = directory_.File("velmora.err");
    return std::make_unique<ChildProcess>(options);
  }

  TemporaryDirectory directory_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> recorder_;
};

TEST_F(RealSoundTest, PlaysMusicOnTheDrumsEighthNoteGrid) {
  std::unique_ptr<ChildProcess> velmora = StartVelmora();
  ASSERT_TRUE(velmora->Started());
  std::this_thread::sleep_for(seconds(8));
  ASSERT_TRUE(velmora->Running()) << "stopped by itself:\n"
                                  << ReadFile(directory_.File("velmora.err"));
  const ChildEnd end = velmora->Stop();
  std::this_thread::sleep_for(milliseconds(300));  // the last sounds reach the recorder
  recorder_->Stop();

  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.code, SIGTERM);
  EXPECT_EQ(ReadFile(directory_.File("velmora.out")), EXPECTED_BANNER);
  EXPECT_EQ(ReadFile(directory_.File("velmora.err")), "");

  const std::vector<int16_t> samples = ReadSamples(RecordingPath());
  ASSERT_GT(samples.size(), static_cast<std::size_t>(6 * SAMPLE_RATE)) << "too short a recording";
  EXPECT_GT(RootMeanSquare(samples), 100.0) << "the recording is silent";

  // Notes start on every sixteenth, so every multiple of 142 ms correlates; between one and a
  // half and two and a half sixteenths the drums' eighth notes must stand out, at 284 ms.
  const std::vector<Peak> peaks =
      AutocorrelationPeaks(OnsetStrengthOf(samples), 1.5 * 142, 2.5 * 142);
  const std::optional<Peak> pulse = Highest(peaks);
  ASSERT_TRUE(pulse && pulse->height > 0) << "no periodic onsets";
  std::ostringstream found;
  for (const Peak& peak : peaks) {
    found << " " << peak.lagMs << " ms (" << peak.height << ")";
  }
  EXPECT_NEAR(pulse->lagMs, DRUM_EIGHTH_MS, 0.03 * DRUM_EIGHTH_MS) << "peaks:" << found.str();
}

}  // namespace
