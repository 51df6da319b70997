#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/audio/audio_render.h"
#include "sequencer/sequencer.h"

enum class AudioContainer { Wav, Flac, Ogg, Opus, Mp3 };

// Recordings are mastered to this integrated loudness unless asked otherwise, with their true
// peak kept at or below the ceiling.
inline constexpr double DEFAULT_LOUDNESS_LUFS = -16.0;
inline constexpr double TRUE_PEAK_CEILING_DBTP = -1.0;
// The sample rates a recording may be asked for.
inline constexpr int32_t LOWEST_SAMPLE_RATE = 8000;
inline constexpr int32_t HIGHEST_SAMPLE_RATE = 192000;

struct AudioSettings {
  int32_t sampleRate = AUDIO_SAMPLE_RATE;
  // The integrated loudness to master to; nothing keeps FluidSynth's own level.
  std::optional<double> loudnessLufs = DEFAULT_LOUDNESS_LUFS;
  // Opus at about 96 kbit/s instead of 160, for a recording carried inside a web page. The other
  // containers are written as always.
  bool compact = false;
};

// The 16-bit value a sample is written as in WAV and FLAC: clipped to full scale and rounded to
// nearest, halves away from zero (as lround). Done here rather than by libsndfile, whose WAV and
// FLAC writers round differently, so that both files hold the very same samples. A sample that
// is not a number is written as full scale.
int16_t Pcm16Of(float sample);

// The rate a container is written at when none is asked for: 48 kHz for Opus, whose encoder
// takes no 44.1 kHz, otherwise AUDIO_SAMPLE_RATE.
int32_t DefaultSampleRate(AudioContainer container);

// Nothing when the container can be written at `sampleRate`, otherwise why not.
std::optional<std::string> SampleRateProblem(AudioContainer container, int32_t sampleRate);

// Encodes interleaved stereo frames, scaled by `gainDb`, in the container and writes them to `fd`
// from its current position on. An empty regular file is written in place; anything else that
// takes writes (a file part written, a pipe, a FIFO, a device) gets the file made in memory first
// and then written whole. WAV and FLAC hold 16-bit samples; Ogg Vorbis, Opus and MP3 are encoded at
// a quality for keeping. Nothing on success, otherwise the reason. Leaves `fd` open.
std::optional<std::string> EncodeAudio(int fd, AudioContainer container,
                                       std::span<const float> frames, int32_t sampleRate,
                                       bool compact = false, double gainDb = 0.0);

// Renders the list with the SoundFont (RenderRecording), masters it to the settings' loudness
// and encodes it to `fd` (EncodeAudio). Nothing on success, otherwise the reason it failed.
std::optional<std::string> WriteAudioFile(int fd, AudioContainer container,
                                          const std::vector<MidiEvent>& events,
                                          SoundFontSynths& soundFont,
                                          const RenderProgress& progress,
                                          const AudioSettings& settings = {});
