#pragma once

// The parts of the test machine's sound stack that the tests drive and watch: the kernel's ALSA
// sequencer (its ports and who is connected to whom), a FluidSynth server on it that reports
// every message it receives, and a recorder on the capture side of the loopback card.

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/stall_watch.h"

using Clock = std::chrono::steady_clock;

// Puts the calling thread at a real-time priority (as root), so that its stamps and recordings
// keep up with the programs it watches on a busy machine.
void RaisePriority();

// The absolute path of a program found on PATH, or an empty string.
std::string FindProgram(const std::string& name);

struct PortAddress {
  int client;
  int port;
  bool operator==(const PortAddress&) const = default;
};

struct SequencerPortInfo {
  PortAddress address;
  std::string clientName;
  std::string portName;
  unsigned int type;
};

// A client of the test's own on the sequencer, to look at ports and connections.
class SequencerView {
 public:
  SequencerView();
  ~SequencerView();
  SequencerView(const SequencerView&) = delete;
  SequencerView& operator=(const SequencerView&) = delete;

  bool Opened() const { return sequencer_ != nullptr; }
  std::vector<SequencerPortInfo> Ports();
  // The first port of the first client whose name starts with `prefix`.
  std::optional<SequencerPortInfo> FindClient(const std::string& prefix);
  // The ports that `source` sends to (its read subscriptions).
  std::vector<PortAddress> Destinations(PortAddress source);
  // A plain writable port of this client, as any MIDI program might offer; it counts the events
  // that reach it.
  std::optional<PortAddress> CreateInputPort(const std::string& name);
  int EventsReceived();

 private:
  snd_seq_t* sequencer_ = nullptr;
  int received_ = 0;
};

// A user client's input pool as the kernel reports it (/proc/asound/seq/clients): the events
// waiting for the client to read them are held there, and an event that finds it full is
// counted as an allocation failure. The kernel then empties the whole pool at the client's next
// read, so a failure means lost events, those waiting included.
struct InputPool {
  int size = 0;
  int peakInUse = 0;
  int allocFailures = 0;
};
std::optional<InputPool> ClientInputPool(const std::string& clientName);

// One channel message as the server reports it, with the moment the report was read.
struct ServerMessage {
  Clock::time_point arrived;
  int status;  // 0x80 note-off, 0x90 note-on, 0xB0 control change, 0xC0 program change
  int channel;
  int data1;
  int data2;
};

// A FluidSynth server on the sequencer (`fluidsynth -m alsa_seq -is`), named "FLUID Synth (id)",
// playing to an ALSA device, with its MIDI dump (-d) on standard output, which a thread of the
// test reads as it comes (line by line, through stdbuf) and stamps with the time it was read.
class SynthServer {
 public:
  SynthServer(const std::string& id, const std::string& audioDevice,
              const TemporaryDirectory& directory, const std::vector<std::string>& options = {});
  ~SynthServer();
  SynthServer(const SynthServer&) = delete;
  SynthServer& operator=(const SynthServer&) = delete;

  // The server's port once it is on the sequencer, and when it was first seen there.
  std::optional<SequencerPortInfo> WaitForPort(std::chrono::milliseconds limit);
  Clock::time_point PortSeenAt() const { return portSeenAt_; }
  std::vector<ServerMessage> Messages();
  ChildProcess& Process() { return *process_; }
  std::string Log() const;
  const std::string& ClientName() const { return clientName_; }
  // Whether the server's audio has ended while it goes on receiving MIDI. FluidSynth's ALSA
  // driver ends its audio thread on a write error other than an underrun, and the kernel gives a
  // blocking write that waited 10 s for room on the card an input/output error; in the test
  // machine the loopback card's playback was seen to stop so after an underrun's recovery.
  bool AudioEnded() const;

 private:
  void ReadDump();

  std::string clientName_;
  std::string dumpPath_;
  std::string logPath_;
  std::unique_ptr<ChildProcess> process_;
  Clock::time_point portSeenAt_{};
  std::mutex mutex_;
  std::vector<ServerMessage> messages_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// The PCM settings of a playback stream as ALSA reports them in
// /proc/asound/cardC/pcmDp/subS/hw_params while it is open.
struct StreamSettings {
  std::string format;
  unsigned int rate = 0;
  unsigned int channels = 0;
  unsigned long periodFrames = 0;
  unsigned long bufferFrames = 0;
  int substream = -1;
};
// The first open playback substream of that card's device, if any.
std::optional<StreamSettings> OpenPlaybackSettings(int card, int device);

// Records a capture device on a thread of its own into memory, as floats, interleaved; each
// block read is stamped, so that a frame's time of recording is known.
class LoopbackRecorder {
 public:
  LoopbackRecorder(const std::string& device, unsigned int rate, snd_pcm_format_t format,
                   unsigned int channels);
  ~LoopbackRecorder();
  LoopbackRecorder(const LoopbackRecorder&) = delete;
  LoopbackRecorder& operator=(const LoopbackRecorder&) = delete;

  bool Started() const { return pcm_ != nullptr; }
  const std::string& Error() const { return error_; }
  void Stop();
  unsigned int Rate() const { return rate_; }
  unsigned int Channels() const { return channels_; }
  std::vector<float> Samples();
  // The samples from frame `fromFrame` on: what a long test looks at now and then is copied
  // without holding the recording thread up for long.
  std::vector<float> SamplesFrom(std::size_t fromFrame);
  // The first frame recorded at or after `moment`, or the number of frames if none is.
  std::size_t FrameAt(Clock::time_point moment);
  std::size_t FramesRecorded();
  int Overruns() const { return overruns_; }
  // When the capture started, by the test's clock: the audio recorded since, against the time
  // passed, shows a card whose clock (the kernel's ticks) falls behind.
  Clock::time_point StartedAt() const { return startedAt_; }

 private:
  void Record();

  snd_pcm_t* pcm_ = nullptr;
  std::string error_;
  unsigned int rate_;
  unsigned int channels_;
  snd_pcm_format_t format_;
  std::mutex mutex_;
  // Grows without copying what it holds: a copy of minutes of audio, taken while the recording
  // thread waits, overran the card's buffer in emulation.
  std::deque<float> samples_;
  struct Stamp {
    std::size_t endFrame;
    Clock::time_point readAt;
  };
  std::vector<Stamp> stamps_;
  std::atomic<int> overruns_{0};
  Clock::time_point startedAt_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
