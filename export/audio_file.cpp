#include "export/audio_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

// Full scale to 16 bits, rounded to nearest and clipped. Done here rather than by libsndfile,
// whose WAV and FLAC writers round differently, so that both files hold the very same samples.
int16_t ToPcm16(float sample) {
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<int16_t>(std::lround(scaled));
}

int FormatOf(AudioContainer container) {
  const int major = container == AudioContainer::Wav ? SF_FORMAT_WAV : SF_FORMAT_FLAC;
  return major | SF_FORMAT_PCM_16;
}

}  // namespace

std::optional<std::string> WriteAudioFile(int fd, AudioContainer container,
                                          const std::vector<MidiEvent>& events,
                                          const std::string& soundFontPath,
                                          const RenderProgress& progress) {
  SF_INFO info{};
  info.samplerate = AUDIO_SAMPLE_RATE;
  info.channels = AUDIO_CHANNELS;
  info.format = FormatOf(container);
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE));
  if (!file) {
    return std::string("cannot write audio: ") + sf_strerror(nullptr);
  }
  std::vector<int16_t> pcm;
  const AudioSink sink = [&](const float* frames, size_t count) -> std::optional<std::string> {
    pcm.resize(count * AUDIO_CHANNELS);
    std::transform(frames, frames + pcm.size(), pcm.begin(), ToPcm16);
    const auto wanted = static_cast<sf_count_t>(count);
    if (sf_writef_short(file.get(), pcm.data(), wanted) != wanted) {
      return std::string("cannot write audio: ") + sf_strerror(file.get());
    }
    return std::nullopt;
  };
  if (auto problem = RenderEvents(events, soundFontPath, sink, progress)) {
    return problem;
  }
  // Closing writes the header's final sizes, so its failure is a failed file.
  if (sf_close(file.release()) != 0) {
    return "cannot finish the audio file";
  }
  return std::nullopt;
}
