#include "export/audio/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <variant>

#include "export/audio/loudness.h"
#include "export/files/replace_file.h"

namespace {

constexpr size_t ENCODE_BLOCK_FRAMES = 4096;
constexpr size_t PCM_BLOCK_FRAMES = 65536;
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

// Whether libsndfile can write straight into `fd` and go back to fill in the headers: an empty
// regular file at its start, not opened for appending. Anything else gets the file made in memory.
bool WritesInPlace(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0 ||
      lseek(fd, 0, SEEK_CUR) != 0) {
    return false;
  }
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_APPEND) == 0;
}

// Writes `frames` times `factor` as floats for the encoder, block by block: libvorbis takes each
// write onto its stack, so one write of a whole song overflows it.
bool WriteScaled(SNDFILE* file, std::span<const float> frames, float factor) {
  std::vector<float> scaled(ENCODE_BLOCK_FRAMES * AUDIO_CHANNELS);
  for (size_t start = 0; start < frames.size(); start += scaled.size()) {
    const std::span<const float> block =
        frames.subspan(start, std::min(scaled.size(), frames.size() - start));
    std::transform(block.begin(), block.end(), scaled.begin(),
                   [factor](float sample) { return sample * factor; });
    const auto count = static_cast<sf_count_t>(block.size() / AUDIO_CHANNELS);
    if (sf_writef_float(file, scaled.data(), count) != count) {
      return false;
    }
  }
  return true;
}

// Writes `frames` times `factor` as 16-bit samples. The first half is converted here block by
// block, each block written as it is done, while a helper thread converts the second half, which
// is written after.
bool WritePcm16(SNDFILE* file, std::span<const float> frames, float factor) {
  const auto convert = [factor](std::span<const float> from, int16_t* to) {
    std::transform(from.begin(), from.end(), to,
                   [factor](float sample) { return Pcm16Of(sample * factor); });
  };
  const size_t frameCount = frames.size() / AUDIO_CHANNELS;
  const std::span<const float> first = frames.first(frameCount / 2 * AUDIO_CHANNELS);
  const std::span<const float> second =
      frames.subspan(first.size(), frameCount * AUDIO_CHANNELS - first.size());
  // Left uncleared: the helper is the first to touch it.
  std::unique_ptr<int16_t[]> secondPcm(new int16_t[second.size()]);
  std::thread helper(convert, second, secondPcm.get());
  std::vector<int16_t> block(PCM_BLOCK_FRAMES * AUDIO_CHANNELS);
  bool written = true;
  for (size_t start = 0; start < first.size() && written; start += block.size()) {
    const std::span<const float> part =
        first.subspan(start, std::min(block.size(), first.size() - start));
    convert(part, block.data());
    const auto count = static_cast<sf_count_t>(part.size() / AUDIO_CHANNELS);
    written = sf_writef_short(file, block.data(), count) == count;
  }
  helper.join();
  const auto count = static_cast<sf_count_t>(second.size() / AUDIO_CHANNELS);
  return written && sf_writef_short(file, secondPcm.get(), count) == count;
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
                                       bool compact, double gainDb) {
  if (auto problem = SampleRateProblem(container, sampleRate)) {
    return problem;
  }
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = AUDIO_CHANNELS;
  info.format = FormatOf(container);
  const bool inPlace = WritesInPlace(fd);
  MemoryFile memory;
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  std::unique_ptr<SNDFILE, SndfileCloser> file(
      inPlace ? sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE)
              : sf_open_virtual(&io, SFM_WRITE, &info, &memory));
  if (!file) {
    return std::string("cannot encode audio: ") + sf_strerror(nullptr);
  }
  ChooseQuality(file.get(), container, compact);
  const float factor = GainFactor(gainDb);
  const bool written = IsPcm16(container) ? WritePcm16(file.get(), frames, factor)
                                          : WriteScaled(file.get(), frames, factor);
  if (!written) {
    return std::string(inPlace ? "cannot write audio: " : "cannot encode audio: ") +
           sf_strerror(file.get());
  }
  // Closing flushes the encoder and writes the header's final sizes.
  if (sf_close(file.release()) != 0) {
    return "cannot finish the audio file";
  }
  if (!inPlace) {
    return WriteAll(fd, memory.bytes);
  }
  // The FLAC encoder leaves the position at the header it went back to: whatever is written to
  // `fd` next goes after the file.
  if (lseek(fd, 0, SEEK_END) < 0) {
    return std::string("cannot write audio: ") + std::strerror(errno);
  }
  return std::nullopt;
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
  const std::vector<float>& samples = std::get<std::vector<float>>(rendered);
  double gainDb = 0;
  // A recording the meter cannot measure keeps its level.
  if (const std::optional<double> lufs =
          settings.loudnessLufs ? meter.IntegratedLufs() : std::nullopt) {
    // The true peak holds the gain below the loudness target's only from this level up.
    const double lowestThatMatters = TRUE_PEAK_CEILING_DBTP - (*settings.loudnessLufs - *lufs);
    if (const std::optional<double> peak = meter.TruePeakDbtp(samples, lowestThatMatters)) {
      gainDb = NormalizingGainDb({*lufs, *peak}, *settings.loudnessLufs, TRUE_PEAK_CEILING_DBTP);
    }
  }
  return EncodeAudio(fd, container, samples, settings.sampleRate, settings.compact, gainDb);
}
