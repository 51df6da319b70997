/*
 * Drives and observes a Linux MIDI and audio stack for tests. SequencerView asks the ALSA
 * sequencer about ports and connections; SynthServer starts FluidSynth, and its reader thread
 * turns the dump file into stamped messages; LoopbackRecorder captures audio on another thread and
 * stamps the blocks. Both threads hand their results over under a mutex and end on an atomic stop
 * flag followed by a join. The stamps share one steady clock, so a message's time can be turned
 * into an audio frame with FrameAt(). Further functions read stream and queue state from /proc.
 */
#include "tests/vm/sound_machine.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using std::chrono::milliseconds;

// Replaces ALSA's default handler, which prints to standard error. The handler is set for the
// whole process, and failures still reach the callers as return codes.
void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// "event_pre_noteon 0 60 120": the messages as they reach the server, before its router.
std::optional<ServerMessage> ParseDumpLine(const std::string& line, Clock::time_point arrived) {
  std::istringstream words(line);
  std::string kind;
  words >> kind;
  // A program change carries one data byte, so "event_pre_prog 0 5" yields status 0xC0, channel 0,
  // data1 5, and data2 keeps its 0.
  const struct {
    const char* name;
    int status;
    bool twoDataBytes;
  } kinds[] = {{"event_pre_noteon", 0x90, true},
               {"event_pre_noteoff", 0x80, true},
               {"event_pre_cc", 0xB0, true},
               {"event_pre_prog", 0xC0, false}};
  for (const auto& known : kinds) {
    if (kind == known.name) {
      ServerMessage message{arrived, known.status, 0, 0, 0};
      words >> message.channel >> message.data1;
      if (known.twoDataBytes) {
        words >> message.data2;
      }
      // A known kind whose numbers are missing or unreadable is dropped like a line of an unknown
      // kind.
      if (words.fail()) {
        return std::nullopt;
      }
      return message;
    }
  }
  return std::nullopt;
}

}  // namespace

void RaisePriority() {
  // Above the server's audio thread, which FluidSynth runs at real-time priority 60.
  sched_param priority{};
  priority.sched_priority = 70;
  // Applies to the calling thread alone. The result is not checked: where real-time scheduling is
  // refused, the thread goes on at its old priority.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
}

// Folders are tried in PATH order and the first match wins; with PATH unset, two standard folders
// stand in.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// --- The sequencer -----------------------------------------------------------------------------

SequencerView::SequencerView() {
  snd_lib_error_set_handler(&IgnoreAlsaError);
  // Non-blocking, because EventsReceived() reads until nothing is left and would otherwise wait
  // there for the next event.
  if (snd_seq_open(&sequencer_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
    sequencer_ = nullptr;
    return;
  }
  snd_seq_set_client_name(sequencer_, "velmora test");
}

SequencerView::~SequencerView() {
  if (sequencer_ != nullptr) {
    snd_seq_close(sequencer_);
  }
}

std::vector<SequencerPortInfo> SequencerView::Ports() {
  std::vector<SequencerPortInfo> ports;
  snd_seq_client_info_t* client = nullptr;
  snd_seq_port_info_t* port = nullptr;
  snd_seq_client_info_malloc(&client);
  snd_seq_port_info_malloc(&port);
  // The query returns the next client above the given number, so -1 starts before client 0. The
  // ports restart from -1 in the same way for each client.
  snd_seq_client_info_set_client(client, -1);
  while (snd_seq_query_next_client(sequencer_, client) >= 0) {
    const int id = snd_seq_client_info_get_client(client);
    snd_seq_port_info_set_client(port, id);
    snd_seq_port_info_set_port(port, -1);
    while (snd_seq_query_next_port(sequencer_, port) >= 0) {
      // The names belong to the info structures, which the next query overwrites, so they are
      // copied into strings here.
      ports.push_back({{id, snd_seq_port_info_get_port(port)},
                       snd_seq_client_info_get_name(client),
                       snd_seq_port_info_get_name(port),
                       snd_seq_port_info_get_type(port)});
    }
  }
  snd_seq_port_info_free(port);
  snd_seq_client_info_free(client);
  return ports;
}

// Works on a fresh list at each call, so it can be polled. The list is made of ports, so a client
// that has not created one yet is not found.
std::optional<SequencerPortInfo> SequencerView::FindClient(const std::string& prefix) {
  for (const SequencerPortInfo& port : Ports()) {
    if (port.clientName.starts_with(prefix)) {
      return port;
    }
  }
  return std::nullopt;
}

std::vector<PortAddress> SequencerView::Destinations(PortAddress source) {
  std::vector<PortAddress> destinations;
  snd_seq_query_subscribe_t* query = nullptr;
  snd_seq_query_subscribe_malloc(&query);
  const snd_seq_addr_t root{static_cast<unsigned char>(source.client),
                            static_cast<unsigned char>(source.port)};
  snd_seq_query_subscribe_set_root(query, &root);
  // READ subscriptions are those that read from the root port, that is, where its events go; WRITE
  // would list the ports that feed it.
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  while (snd_seq_query_port_subscribers(sequencer_, query) >= 0) {
    const snd_seq_addr_t* address = snd_seq_query_subscribe_get_addr(query);
    destinations.push_back({address->client, address->port});
    // The query does not move on by itself: with the index unchanged it would return the same
    // subscriber without end. An index past the last one fails and ends the loop.
    snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
  }
  snd_seq_query_subscribe_free(query);
  return destinations;
}

std::optional<PortAddress> SequencerView::CreateInputPort(const std::string& name) {
  // WRITE lets other clients send to the port, and SUBS_WRITE lets them set up a lasting
  // connection to it.
  const int port = snd_seq_create_simple_port(
      sequencer_, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) {
    return std::nullopt;
  }
  return PortAddress{snd_seq_client_id(sequencer_), port};
}

// Empties the input queue and returns the total since this view was made, not the number since the
// last call. The count covers the whole client, whichever of its ports an event came to.
int SequencerView::EventsReceived() {
  snd_seq_event_t* event = nullptr;
  while (snd_seq_event_input(sequencer_, &event) >= 0) {
    ++received_;
  }
  return received_;
}

// Walks the text as a small state machine: find the client's header, then its input pool heading,
// then read fields until a line without a colon or the next client.
std::optional<InputPool> ClientInputPool(const std::string& clientName) {
  std::istringstream text(ReadFile("/proc/asound/seq/clients"));
  std::string line;
  bool inClient = false;
  bool inInputPool = false;
  InputPool pool;
  while (std::getline(text, line)) {
    if (line.starts_with("Client ")) {
      if (inInputPool) {
        break;
      }
      // The quotes are part of the search, so a client whose name merely contains the wanted one
      // does not match.
      inClient = line.find('"' + clientName + '"') != std::string::npos;
    } else if (inClient && line.find("Input pool") != std::string::npos) {
      // The output pool is listed under the same field names, so numbers count only once this
      // heading has been seen.
      inInputPool = true;
    } else if (inInputPool) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) {
        break;
      }
      const std::string name = line.substr(0, colon);
      // atoi skips the blanks after the colon and stops at the first character that is not a
      // digit.
      const int value = std::atoi(line.c_str() + colon + 1);
      if (name.find("Pool size") != std::string::npos) {
        pool.size = value;
      } else if (name.find("Peak cells") != std::string::npos ||
                 name.find("Max cells") != std::string::npos) {
        pool.peakInUse = value;
      } else if (name.find("Alloc failures") != std::string::npos) {
        pool.allocFailures = value;
      }
    }
  }
  // Tells "no such client or no pool" apart from a real pool whose peak and failures are 0.
  if (!inInputPool || pool.size == 0) {
    return std::nullopt;
  }
  return pool;
}

// --- The synthesizer server --------------------------------------------------------------------

SynthServer::SynthServer(const std::string& id, const std::string& audioDevice,
                         const TemporaryDirectory& directory,
                         const std::vector<std::string>& options)
    : clientName_("FLUID Synth (" + id + ")"),
      dumpPath_(directory.File("fluidsynth-" + id + ".dump")),
      logPath_(directory.File("fluidsynth-" + id + ".log")) {
  ChildOptions child;
  // The dump is written with stdio; line by line, it can be read as it comes.
  child.arguments = {FindProgram("stdbuf"),
                     "-oL",
                     FindProgram("fluidsynth"),
                     "-a",
                     "alsa",
                     "-o",
                     "audio.alsa.device=" + audioDevice,
                     "-m",
                     "alsa_seq",
                     "-o",
                     "midi.alsa_seq.id=" + id,
                     "-is",
                     "-d",
                     "-g",
                     "0.54"};
  // Extra options go in before the soundfont, which stays the last argument.
  child.arguments.insert(child.arguments.end(), options.begin(), options.end());
  child.arguments.push_back("/usr/share/sounds/sf2/TimGM6mb.sf2");
  child.stdoutPath = dumpPath_;
  child.stderrPath = logPath_;
  // Creates the file before the reader thread opens it. ReadDump() opens it just once, so a file
  // that appeared later would never be read.
  std::ofstream(dumpPath_).flush();
  process_ = std::make_unique<ChildProcess>(child);
  // Started last, when the paths, the mutex and the process it works with are in place.
  reader_ = std::thread([this] { ReadDump(); });
}

// The flag must be set before the join, or the reader would loop forever; a thread still joinable
// at its destruction would end the test program. Dump lines not yet read by then are dropped.
SynthServer::~SynthServer() {
  process_->Kill();
  stopping_ = true;
  reader_.join();
}

void SynthServer::ReadDump() {
  RaisePriority();
  std::ifstream dump(dumpPath_);
  // Holds the unfinished end of a line between reads: after "event_pre_noteon 0 60 1" the line is
  // parsed only when "20" and its newline have arrived.
  std::string pending;
  while (!stopping_) {
    char buffer[65536];
    dump.read(buffer, sizeof buffer);
    const std::streamsize count = dump.gcount();
    // Reaching the end of the file sets the stream's eof and fail bits, and further reads would
    // then return nothing even after the file had grown.
    dump.clear();
    if (count <= 0) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    // One stamp serves the lines of a whole chunk. With the 5 ms pause between empty reads, it can
    // trail the server's writing by about that much or more.
    const Clock::time_point now = Clock::now();
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    // Collected outside the lock, so that Messages() is held up only while the finished batch is
    // appended.
    std::vector<ServerMessage> parsed;
    for (std::size_t end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n', start)) {
      if (std::optional<ServerMessage> message =
              ParseDumpLine(pending.substr(start, end - start), now)) {
        parsed.push_back(*message);
      }
      start = end + 1;
    }
    // Drops the complete lines and keeps the rest: for "A\nB", start is 2 and "B" remains.
    pending.erase(0, start);
    const std::lock_guard<std::mutex> lock(mutex_);
    messages_.insert(messages_.end(), parsed.begin(), parsed.end());
  }
}

std::optional<SequencerPortInfo> SynthServer::WaitForPort(milliseconds limit) {
  SequencerView view;
  const Clock::time_point deadline = Clock::now() + limit;
  // Gives up early when the sequencer could not be opened or the server has exited, instead of
  // sitting out the limit.
  while (view.Opened() && Clock::now() < deadline && process_->Running()) {
    if (std::optional<SequencerPortInfo> port = view.FindClient(clientName_)) {
      // Looked for every 5 ms or so, which bounds how exact this time is. A later successful call
      // overwrites it.
      portSeenAt_ = Clock::now();
      return port;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return std::nullopt;
}

// Returns a copy, so the caller can go through it while the reader thread goes on appending.
std::vector<ServerMessage> SynthServer::Messages() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::string SynthServer::Log() const {
  return ReadFile(logPath_);
}

bool SynthServer::AudioEnded() const {
  return Log().find("The audio device error") != std::string::npos;
}

// --- Playback settings -------------------------------------------------------------------------

std::optional<StreamSettings> OpenPlaybackSettings(int card, int device) {
  namespace fs = std::filesystem;
  // For card 1 and device 0 this is /proc/asound/card1/pcm0p; the final p marks playback.
  const fs::path folder =
      "/proc/asound/card" + std::to_string(card) + "/pcm" + std::to_string(device) + "p";
  // Substreams are numbered from 0 without gaps, so the first missing folder ends the search.
  for (int substream = 0; fs::exists(folder / ("sub" + std::to_string(substream))); ++substream) {
    std::istringstream text(
        ReadFile((folder / ("sub" + std::to_string(substream)) / "hw_params").string()));
    StreamSettings settings;
    settings.substream = substream;
    std::string name;
    // Goes word by word and ignores what it does not know: in "rate: 44100 (44100/1)" the number
    // is read as the rate, and the bracket is then taken as a name that matches nothing.
    while (text >> name) {
      if (name == "format:") {
        text >> settings.format;
      } else if (name == "rate:") {
        text >> settings.rate;
      } else if (name == "channels:") {
        text >> settings.channels;
      } else if (name == "period_size:") {
        text >> settings.periodFrames;
      } else if (name == "buffer_size:") {
        text >> settings.bufferFrames;
      }
    }
    // A closed substream reads "closed".
    if (settings.rate > 0 && settings.bufferFrames > 0) {
      return settings;
    }
  }
  return std::nullopt;
}

// --- The recorder ------------------------------------------------------------------------------

LoopbackRecorder::LoopbackRecorder(const std::string& device, unsigned int rate,
                                   snd_pcm_format_t format, unsigned int channels)
    : rate_(rate), channels_(channels), format_(format) {
  snd_lib_error_set_handler(&IgnoreAlsaError);
  // Record() handles samples of 2 or 4 bytes in these two layouts. On this and the later failures
  // pcm_ is null, so Started() is false and Error() holds the reason.
  if (format != SND_PCM_FORMAT_S16_LE && format != SND_PCM_FORMAT_S32_LE) {
    error_ = "a format the recorder does not read";
    return;
  }
  int result = snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
  if (result < 0) {
    pcm_ = nullptr;
    error_ = std::string("cannot open ") + device + ": " + snd_strerror(result);
    return;
  }
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_malloc(&params);
  snd_pcm_uframes_t period = 1024;
  // About 1.5 s: the recording thread runs at a real-time priority, but the emulated machine
  // now and then keeps it from its CPU for a few hundred milliseconds on a busy host.
  snd_pcm_uframes_t buffer = 65536;
  // Format, channels and rate must be met exactly, since Record() converts by the first two and
  // FrameAt() counts time by the rate. Period and buffer are requests that ALSA may adjust.
  unsigned int exactRate = rate;
  // The first negative result skips the remaining steps and is kept for the message.
  result = snd_pcm_hw_params_any(pcm_, params);
  if (result >= 0)
    result = snd_pcm_hw_params_set_access(pcm_, params, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (result >= 0)
    result = snd_pcm_hw_params_set_format(pcm_, params, format);
  if (result >= 0)
    result = snd_pcm_hw_params_set_channels(pcm_, params, channels);
  if (result >= 0)
    result = snd_pcm_hw_params_set_rate(pcm_, params, exactRate, 0);
  if (result >= 0)
    result = snd_pcm_hw_params_set_period_size_near(pcm_, params, &period, nullptr);
  if (result >= 0)
    result = snd_pcm_hw_params_set_buffer_size_near(pcm_, params, &buffer);
  if (result >= 0)
    result = snd_pcm_hw_params(pcm_, params);
  snd_pcm_hw_params_free(params);
  if (result < 0 || snd_pcm_start(pcm_) < 0) {
    error_ = std::string("cannot set up ") + device + ": " + snd_strerror(result);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return;
  }
  startedAt_ = Clock::now();
  // Started last, once the device is running; after a failed setup there is no thread, and Stop()
  // has nothing to join.
  thread_ = std::thread([this] { Record(); });
}

LoopbackRecorder::~LoopbackRecorder() {
  Stop();
}

// Can be called again, as the destructor does. The join comes before the close because the thread
// uses pcm_ until it ends, which may take the 100 ms of its wait. The samples stay readable
// afterwards, though Started() turns false.
void LoopbackRecorder::Stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  if (pcm_ != nullptr) {
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
}

void LoopbackRecorder::Record() {
  RaisePriority();
  const std::size_t sampleBytes = format_ == SND_PCM_FORMAT_S16_LE ? 2 : 4;
  // Room for 1024 frames: with 2 channels of 2 bytes, 4096 bytes.
  std::vector<unsigned char> block(1024 * channels_ * sampleBytes);
  while (!stopping_) {
    // A bounded wait, so that a stop is seen even when nothing plays into the card.
    if (snd_pcm_wait(pcm_, 100) == 0) {
      continue;
    }
    const snd_pcm_sframes_t frames = snd_pcm_readi(pcm_, block.data(), 1024);
    // Taken right after the read, before the conversion, so that it stays close to when the
    // block's last frame was recorded.
    const Clock::time_point now = Clock::now();
    if (frames < 0) {
      // Counts any failed read. Frames lost here leave no gap in samples_; the stamps of later
      // blocks tie frame numbers to the clock again.
      ++overruns_;
      // Never a busy loop at real-time priority: a stream that cannot be recovered is left be.
      if (snd_pcm_recover(pcm_, static_cast<int>(frames), 1) < 0 || snd_pcm_start(pcm_) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    const std::size_t count = static_cast<std::size_t>(frames) * channels_;
    std::vector<float> converted(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (sampleBytes == 2) {
        int16_t value = 0;
        // Copied out because the byte buffer holds no int16_t objects to point at.
        std::memcpy(&value, block.data() + 2 * i, 2);
        // Scales to -1..1: -32768 becomes -1 and 16384 becomes 0.5. The 32-bit branch does the
        // same with 2^31, going through double, which holds the integer exactly.
        converted[i] = static_cast<float>(value) / 32768.0F;
      } else {
        int32_t value = 0;
        std::memcpy(&value, block.data() + 4 * i, 4);
        converted[i] = static_cast<float>(static_cast<double>(value) / 2147483648.0);
      }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    samples_.insert(samples_.end(), converted.begin(), converted.end());
    // endFrame is one past the block's last frame, counted in frames, not samples, and taken after
    // the append.
    stamps_.push_back({samples_.size() / channels_, now});
  }
}

std::vector<float> LoopbackRecorder::Samples() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return {samples_.begin(), samples_.end()};
}

std::vector<float> LoopbackRecorder::SamplesFrom(std::size_t fromFrame) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Clamped in frames and then scaled, so the copy begins on a whole frame. With 1000 frames
  // recorded, asking from 1200 gives an empty result.
  const std::size_t from = std::min(fromFrame, samples_.size() / channels_) * channels_;
  return {samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end()};
}

std::size_t LoopbackRecorder::FramesRecorded() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size() / channels_;
}

std::size_t LoopbackRecorder::FrameAt(Clock::time_point moment) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A block's last frame was recorded when the block was read, the ones before it a frame's
  // length earlier each.
  std::size_t blockStart = 0;
  // Stamps are in reading order, so the first one at or after the moment belongs to the block that
  // contains it.
  for (const Stamp& stamp : stamps_) {
    if (stamp.readAt >= moment) {
      const double before = std::chrono::duration<double>(stamp.readAt - moment).count();
      // At 48000 Hz, a moment 10 ms before the read of a block covering frames 4096 to 5120 goes
      // 480 back, to 4640. At 50 ms it would be 2400, which is capped at the block's 1024 frames
      // and gives 4096.
      const auto back = static_cast<std::size_t>(before * rate_);
      const std::size_t length = stamp.endFrame - blockStart;
      return stamp.endFrame - std::min(back, length);
    }
    blockStart = stamp.endFrame;
  }
  return samples_.size() / channels_;
}
