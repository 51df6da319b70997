#include "export/audio_render.h"

#include <fcntl.h>
#include <fluidsynth.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "export/midi_file.h"

namespace {

constexpr int32_t BLOCK_FRAMES = 1024;

// The exporter reports its own failures in one line; FluidSynth's own chatter would only add
// noise to that.
void SilenceFluidSynth() {
  for (int level = 0; level < LAST_LOG_LEVEL; ++level) {
    fluid_set_log_function(level, nullptr, nullptr);
  }
}

struct SettingsDeleter {
  void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};
struct SynthDeleter {
  void operator()(fluid_synth_t* synth) const { delete_fluid_synth(synth); }
};

// A synthesizer with no audio driver: it sounds only when asked for samples. The synth is
// declared last so that it goes before the settings it was made from.
struct OfflineSynth {
  std::unique_ptr<fluid_settings_t, SettingsDeleter> settings;
  std::unique_ptr<fluid_synth_t, SynthDeleter> synth;
};

std::optional<std::string> ReadableFileProblem(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::string("cannot read SoundFont: ") + std::strerror(errno);
  }
  struct stat info {};
  const bool isDirectory = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  close(fd);
  if (isDirectory) {
    return std::string("cannot read SoundFont: ") + std::strerror(EISDIR);
  }
  return std::nullopt;
}

// FluidSynth would try other instrument formats on anything that is not a SoundFont, and some of
// those loaders print warnings of their own; a look at the RIFF header settles it first.
bool HasSoundFontHeader(const std::string& path) {
  char header[12] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(header, sizeof header);
  return in.gcount() == sizeof header && std::memcmp(header, "RIFF", 4) == 0 &&
         std::memcmp(header + 8, "sfbk", 4) == 0;
}

std::optional<std::string> LoadSynth(const std::string& soundFontPath, OfflineSynth& out) {
  SilenceFluidSynth();
  if (auto problem = ReadableFileProblem(soundFontPath)) {
    return problem;
  }
  if (!HasSoundFontHeader(soundFontPath)) {
    return "not a SoundFont file";
  }
  out.settings.reset(new_fluid_settings());
  if (!out.settings) {
    return "cannot set up FluidSynth";
  }
  fluid_settings_setnum(out.settings.get(), "synth.sample-rate", AUDIO_SAMPLE_RATE);
  fluid_settings_setint(out.settings.get(), "synth.audio-channels", 1);
  out.synth.reset(new_fluid_synth(out.settings.get()));
  if (!out.synth) {
    return "cannot start FluidSynth";
  }
  if (fluid_synth_sfload(out.synth.get(), soundFontPath.c_str(), 1) == FLUID_FAILED) {
    return "not a SoundFont FluidSynth can load";
  }
  return std::nullopt;
}

void Apply(fluid_synth_t* synth, const MidiEvent& event) {
  // FluidSynth checks channels and data ranges itself and refuses what is out of range.
  switch (event.status) {
    case NOTE_ON:
      fluid_synth_noteon(synth, event.channel, event.data1, event.data2);
      break;
    case NOTE_OFF:
      fluid_synth_noteoff(synth, event.channel, event.data1);
      break;
    case CONTROL_CHANGE:
      fluid_synth_cc(synth, event.channel, event.data1, event.data2);
      break;
    case PROGRAM_CHANGE:
      fluid_synth_program_change(synth, event.channel, event.data1);
      break;
    case KEY_PRESSURE:
      fluid_synth_key_pressure(synth, event.channel, event.data1, event.data2);
      break;
    case CHANNEL_PRESSURE:
      fluid_synth_channel_pressure(synth, event.channel, event.data1);
      break;
    case PITCH_BEND:
      fluid_synth_pitch_bend(synth, event.channel, event.data1 | (event.data2 << 7));
      break;
    default:
      break;
  }
}

}  // namespace

int64_t FrameAt(int64_t ms) {
  return std::max<int64_t>(0, ms) * AUDIO_SAMPLE_RATE / 1000;
}

int64_t RecordingFrames(const std::vector<MidiEvent>& events) {
  int64_t lastMs = 0;
  for (const MidiEvent& event : events) {
    lastMs = std::max<int64_t>(lastMs, event.time);
  }
  return FrameAt(lastMs) + FrameAt(AUDIO_TAIL_MS);
}

std::optional<std::string> CheckSoundFont(const std::string& path) {
  OfflineSynth synth;
  return LoadSynth(path, synth);
}

std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events,
                                        const std::string& soundFontPath, const AudioSink& sink,
                                        const RenderProgress& progress) {
  OfflineSynth offline;
  if (auto problem = LoadSynth(soundFontPath, offline)) {
    return problem;
  }
  fluid_synth_t* synth = offline.synth.get();
  const int64_t total = RecordingFrames(events);
  std::vector<float> block(static_cast<size_t>(BLOCK_FRAMES) * AUDIO_CHANNELS);
  int64_t done = 0;

  const auto renderUntil = [&](int64_t frame) -> std::optional<std::string> {
    while (done < frame) {
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, frame - done));
      // Left and right interleaved in one buffer: even and odd samples.
      if (fluid_synth_write_float(synth, count, block.data(), 0, 2, block.data(), 1, 2) !=
          FLUID_OK) {
        return "FluidSynth failed to render";
      }
      if (auto problem = sink(block.data(), static_cast<size_t>(count))) {
        return problem;
      }
      done += count;
      progress(static_cast<double>(done) / static_cast<double>(total));
    }
    return std::nullopt;
  };

  for (const MidiEvent& event : events) {
    if (auto problem = renderUntil(std::min(FrameAt(event.time), total))) {
      return problem;
    }
    Apply(synth, event);
  }
  return renderUntil(total);
}
