#include "export/audio/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "export/audio/loudness.h"

namespace {

constexpr size_t ENCODE_BLOCK_FRAMES = 4096;
// Each near 160 to 180 kbit/s for the song in stereo: Vorbis quality 5, Opus at about 160
// kbit/s, MP3 at LAME's variable bit rate quality 2 or so.
constexpr double VORBIS_QUALITY = 0.5;
constexpr double OPUS_COMPRESSION = 0.7;
constexpr double MP3_COMPRESSION = 0.3;

constexpr int32_t OPUS_RATES[] = {8000, 12000, 16000, 24000, 48000};
constexpr int32_t MP3_RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// Closes a file that failed on the way: its first failure is the one reported.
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

bool IsPcm16(AudioContainer container) {
  return container == AudioContainer::Wav || container == AudioContainer::Flac;
}

// Writes `frames` times `factor`, block by block: as 16-bit samples for WAV and FLAC, otherwise
// as floats for the encoder (libvorbis takes each write onto its stack, so one write of a whole
// song would overflow it).
bool WriteScaled(SNDFILE* file, std::span<const float> frames, float factor, bool pcm16) {
  std::vector<float> scaled(ENCODE_BLOCK_FRAMES * AUDIO_CHANNELS);
  std::vector<int16_t> pcm(pcm16 ? scaled.size() : 0);
  for (size_t start = 0; start < frames.size(); start += scaled.size()) {
    const std::span<const float> block =
        frames.subspan(start, std::min(scaled.size(), frames.size() - start));
    const auto count = static_cast<sf_count_t>(block.size() / AUDIO_CHANNELS);
    if (pcm16) {
      std::transform(block.begin(), block.end(), pcm.begin(),
                     [factor](float sample) { return Pcm16Of(sample * factor); });
      if (sf_writef_short(file, pcm.data(), count) != count) {
        return false;
      }
      continue;
    }
    std::transform(block.begin(), block.end(), scaled.begin(),
                   [factor](float sample) { return sample * factor; });
    if (sf_writef_float(file, scaled.data(), count) != count) {
      return false;
    }
  }
  return true;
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
// compression level, which sets the Opus bit rate and LAME's variable bit rate quality. Each
// quality or level answers SF_TRUE when the encoder took it; one refused would change the file.
Result<void> ChooseQuality(SNDFILE* file, AudioContainer container) {
  int mode = SF_BITRATE_MODE_VARIABLE;
  double level = 0;
  switch (container) {
    case AudioContainer::Wav:
    case AudioContainer::Flac:
      return Done();
    case AudioContainer::Ogg:
      level = VORBIS_QUALITY;
      if (sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &level, sizeof level) != SF_TRUE) {
        return Failure{"cannot set the Vorbis quality"};
      }
      return Done();
    case AudioContainer::Opus:
      level = OPUS_COMPRESSION;
      break;
    case AudioContainer::Mp3:
      level = MP3_COMPRESSION;
      break;
  }
  // The bit rate mode's answer is no guide: libsndfile answers SF_FALSE even where the mode is
  // taken (a constant bit rate asked for this way does change an MP3 file), so it is not checked.
  // The variable mode asked for is also each encoder's own default.
  sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
  if (sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE) {
    return Failure{"cannot set the encoder's quality"};
  }
  return Done();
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

int32_t NearestSampleRate(AudioContainer container, int32_t asked) {
  const std::span<const int32_t> offered = container == AudioContainer::Opus ? OPUS_RATES
                                           : container == AudioContainer::Mp3
                                               ? std::span<const int32_t>(MP3_RATES)
                                               : std::span<const int32_t>();
  int32_t nearest = asked;
  int64_t distance = -1;
  for (const int32_t rate : offered) {
    const int64_t from = std::llabs(int64_t{rate} - asked);
    if (distance < 0 || from <= distance) {
      nearest = rate;
      distance = from;
    }
  }
  return nearest;
}

Result<std::string> EncodeAudio(AudioContainer container, std::span<const float> frames,
                                int32_t sampleRate, double gainDb) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = AUDIO_CHANNELS;
  info.format = FormatOf(container);
  MemoryFile memory;
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_WRITE, &info, &memory));
  if (!file) {
    return Failure{std::string("cannot encode audio: ") + sf_strerror(nullptr)};
  }
  if (const Result<void> chosen = ChooseQuality(file.get(), container); !chosen.ok()) {
    return chosen.failure("cannot encode audio: ");
  }
  if (!WriteScaled(file.get(), frames, GainFactor(gainDb), IsPcm16(container))) {
    return Failure{std::string("cannot encode audio: ") + sf_strerror(file.get())};
  }
  // Closing flushes the encoder and writes the header's final sizes.
  if (sf_close(file.release()) != 0) {
    return Failure{"cannot finish the audio file"};
  }
  return std::move(memory.bytes);
}
