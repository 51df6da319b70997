#include "export/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <variant>

#include "export/replace_file.h"
#include "synth/loudness.h"

namespace {

constexpr size_t ENCODE_BLOCK_FRAMES = 4096;
// Each near 160 to 180 kbit/s for the song in stereo: Vorbis quality 5, Opus at about 160
// kbit/s, MP3 at LAME's variable bit rate quality 2 or so.
constexpr double VORBIS_QUALITY = 0.5;
constexpr double OPUS_COMPRESSION = 0.7;
// About 96 kbit/s in stereo: libsndfile spreads its compression levels evenly from 256 down to 6
// kbit/s a channel.
constexpr double OPUS_COMPACT_COMPRESSION = 0.832;
constexpr double MP3_COMPRESSION = 0.3;

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

int FormatOf(AudioContainer container) {
  switch (container) {
    case AudioContainer::Wav:
      return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    case AudioContainer::Flac:
      return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    case AudioContainer::Ogg:
      return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case AudioContainer::Opus:
      return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case AudioContainer::Mp3:
      return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  }
  return 0;
}

// The whole recording in 16 bits, its second half converted on a helper thread.
std::vector<int16_t> ToPcm16(std::span<const float> samples) {
  std::vector<int16_t> pcm(samples.size());
  const auto convert = [&](size_t from, size_t to) {
    std::transform(samples.begin() + static_cast<std::ptrdiff_t>(from),
                   samples.begin() + static_cast<std::ptrdiff_t>(to),
                   pcm.begin() + static_cast<std::ptrdiff_t>(from),
                   [](float sample) { return Pcm16Of(sample); });
  };
  const size_t half = samples.size() / 2;
  std::thread secondHalf(convert, half, samples.size());
  convert(0, half);
  secondHalf.join();
  return pcm;
}

bool IsPcm16(AudioContainer container) {
  return container == AudioContainer::Wav || container == AudioContainer::Flac;
}

// A growing file in memory that libsndfile can seek in, for the headers it fills in at the end.
struct MemoryFile {
  std::string bytes;
  size_t position = 0;
};

sf_count_t MemoryLength(void* data) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(data)->bytes.size());
}

sf_count_t MemorySeek(sf_count_t offset, int whence, void* data) {
  auto* file = static_cast<MemoryFile*>(data);
  const sf_count_t base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? static_cast<sf_count_t>(file->position)
                                               : static_cast<sf_count_t>(file->bytes.size());
  if (base + offset < 0) {
    return -1;
  }
  file->position = static_cast<size_t>(base + offset);
  return base + offset;
}

sf_count_t MemoryRead(void* out, sf_count_t count, void* data) {
  auto* file = static_cast<MemoryFile*>(data);
  const size_t available =
      file->position < file->bytes.size() ? file->bytes.size() - file->position : 0;
  const size_t taken = std::min(available, static_cast<size_t>(count));
  std::memcpy(out, file->bytes.data() + file->position, taken);
  file->position += taken;
  return static_cast<sf_count_t>(taken);
}

sf_count_t MemoryWrite(const void* in, sf_count_t count, void* data) {
  auto* file = static_cast<MemoryFile*>(data);
  const auto size = static_cast<size_t>(count);
  if (file->bytes.size() < file->position + size) {
    file->bytes.resize(file->position + size);
  }
  std::memcpy(file->bytes.data() + file->position, in, size);
  file->position += size;
  return count;
}

sf_count_t MemoryTell(void* data) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(data)->position);
}

// Quality for keeping and sharing. Vorbis by its quality scale; Opus and MP3 by libsndfile's
// compression level, which sets the Opus bit rate and LAME's variable bit rate quality.
void ChooseQuality(SNDFILE* file, AudioContainer container, bool compact) {
  int mode = SF_BITRATE_MODE_VARIABLE;
  double level = 0;
  switch (container) {
    case AudioContainer::Wav:
    case AudioContainer::Flac:
      return;
    case AudioContainer::Ogg:
      level = VORBIS_QUALITY;
      sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &level, sizeof level);
      return;
    case AudioContainer::Opus:
      level = compact ? OPUS_COMPACT_COMPRESSION : OPUS_COMPRESSION;
      break;
    case AudioContainer::Mp3:
      level = MP3_COMPRESSION;
      break;
  }
  sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
  sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
}

}  // namespace

int16_t Pcm16Of(float sample) {
  sample = sample < 1.0f ? sample : 1.0f;
  sample = sample > -1.0f ? sample : -1.0f;
  const float scaled = sample * 32767.0f;
  // lround's rounding from the truncated value and its exact remainder, which compilers can do
  // for many samples at a time.
  const auto whole = static_cast<int32_t>(scaled);
  const float rest = scaled - static_cast<float>(whole);
  return static_cast<int16_t>(whole + static_cast<int32_t>(rest >= 0.5f) -
                              static_cast<int32_t>(rest <= -0.5f));
}

int32_t DefaultSampleRate(AudioContainer container) {
  return container == AudioContainer::Opus ? 48000 : AUDIO_SAMPLE_RATE;
}

std::optional<std::string> SampleRateProblem(AudioContainer container, int32_t sampleRate) {
  const auto offered = [sampleRate](std::initializer_list<int32_t> rates) {
    return std::find(rates.begin(), rates.end(), sampleRate) != rates.end();
  };
  if (sampleRate < LOWEST_SAMPLE_RATE || sampleRate > HIGHEST_SAMPLE_RATE) {
    return "sample rate " + std::to_string(sampleRate) + " Hz outside " +
           std::to_string(LOWEST_SAMPLE_RATE) + ".." + std::to_string(HIGHEST_SAMPLE_RATE);
  }
  if (container == AudioContainer::Opus && !offered({8000, 12000, 16000, 24000, 48000})) {
    return "Opus is written at 8000, 12000, 16000, 24000 or 48000 Hz, not " +
           std::to_string(sampleRate);
  }
  if (container == AudioContainer::Mp3 &&
      !offered({8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000})) {
    return "MP3 is written at 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz, "
           "not " +
           std::to_string(sampleRate);
  }
  return std::nullopt;
}

std::optional<std::string> EncodeAudio(int fd, AudioContainer container,
                                       std::span<const float> frames, int32_t sampleRate,
                                       bool compact) {
  if (auto problem = SampleRateProblem(container, sampleRate)) {
    return problem;
  }
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = AUDIO_CHANNELS;
  info.format = FormatOf(container);
  MemoryFile memory;
  if (IsPcm16(container)) {
    // The samples and room for the headers, so that the file in memory never has to grow.
    memory.bytes.reserve(frames.size() * sizeof(int16_t) + 4096);
  }
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_WRITE, &info, &memory));
  if (!file) {
    return std::string("cannot encode audio: ") + sf_strerror(nullptr);
  }
  ChooseQuality(file.get(), container, compact);
  // In blocks: libvorbis takes each write onto its stack, so one write of a whole song overflows
  // it.
  const std::vector<int16_t> pcm = IsPcm16(container) ? ToPcm16(frames) : std::vector<int16_t>();
  const size_t frameCount = frames.size() / AUDIO_CHANNELS;
  for (size_t start = 0; start < frameCount; start += ENCODE_BLOCK_FRAMES) {
    const size_t offset = start * AUDIO_CHANNELS;
    const auto count = static_cast<sf_count_t>(std::min(ENCODE_BLOCK_FRAMES, frameCount - start));
    const sf_count_t written = IsPcm16(container)
                                   ? sf_writef_short(file.get(), pcm.data() + offset, count)
                                   : sf_writef_float(file.get(), frames.data() + offset, count);
    if (written != count) {
      return std::string("cannot encode audio: ") + sf_strerror(file.get());
    }
  }
  // Closing flushes the encoder and writes the header's final sizes.
  if (sf_close(file.release()) != 0) {
    return "cannot finish the audio file";
  }
  return WriteAll(fd, memory.bytes);
}

std::optional<std::string> WriteAudioFile(int fd, AudioContainer container,
                                          const std::vector<MidiEvent>& events,
                                          SoundFontSynths& soundFont,
                                          const RenderProgress& progress,
                                          const AudioSettings& settings) {
  // Refused before the render rather than after it.
  if (auto problem = SampleRateProblem(container, settings.sampleRate)) {
    return problem;
  }
  // The loudness is metered as the recording is made; only its true peak waits for the whole.
  LoudnessMeter meter(AUDIO_CHANNELS, settings.sampleRate);
  const AudioSink metered = [&meter](const float* frames,
                                     size_t frameCount) -> std::optional<std::string> {
    meter.Add({frames, frameCount * AUDIO_CHANNELS});
    return std::nullopt;
  };
  auto rendered = RenderRecording(events, soundFont, settings.sampleRate, progress, RenderCores(),
                                  settings.loudnessLufs ? metered : AudioSink());
  if (const std::string* problem = std::get_if<std::string>(&rendered)) {
    return *problem;
  }
  std::vector<float>& samples = std::get<std::vector<float>>(rendered);
  if (settings.loudnessLufs) {
    // A recording the meter cannot measure keeps its level.
    const std::optional<double> lufs = meter.IntegratedLufs();
    const std::optional<double> peak = meter.TruePeakDbtp(samples);
    if (lufs && peak) {
      ApplyGainDb(samples, NormalizingGainDb({*lufs, *peak}, *settings.loudnessLufs,
                                             TRUE_PEAK_CEILING_DBTP));
    }
  }
  return EncodeAudio(fd, container, samples, settings.sampleRate, settings.compact);
}
