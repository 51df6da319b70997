#include "export/audio_file.h"

#include <sndfile.h>

#include <memory>

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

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
  // Loud peaks are cut off at full scale rather than wrapping round to the opposite sign.
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

  const AudioSink sink = [&](const float* frames,
                             size_t count) -> std::optional<std::string> {
    const auto wanted = static_cast<sf_count_t>(count);
    if (sf_writef_float(file.get(), frames, wanted) != wanted) {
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
