#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "export/audio/audio_render.h"
#include "export/result.h"

enum class AudioContainer { Wav, Flac, Ogg, Opus, Mp3 };

// Recordings are mastered to this integrated loudness unless asked otherwise, with their true
// peak kept at or below the ceiling.
inline constexpr double DEFAULT_LOUDNESS_LUFS = -16.0;
inline constexpr double TRUE_PEAK_CEILING_DBTP = -1.0;

// The 16-bit value a sample is written as in WAV and FLAC: clipped to full scale and rounded to
// nearest, halves away from zero (as lround). Done here rather than by libsndfile, whose WAV and
// FLAC writers round differently, so that both files hold the very same samples. A sample that
// is not a number is written as full scale.
int16_t Pcm16Of(float sample);

// The rate a container is written at when none is asked for: 48 kHz for Opus, whose encoder
// takes no 44.1 kHz, otherwise AUDIO_SAMPLE_RATE.
int32_t DefaultSampleRate(AudioContainer container);

// The rate nearest to `asked` that the container can be written at (the higher of two as near):
// Opus takes 8, 12, 16, 24 or 48 kHz, MP3 the MPEG rates from 8 to 48 kHz, WAV, FLAC and Ogg
// Vorbis any rate.
int32_t NearestSampleRate(AudioContainer container, int32_t asked);

// Interleaved stereo frames, scaled by `gainDb`, encoded in the container at `sampleRate`: WAV
// and FLAC as 16-bit samples; Ogg Vorbis, Opus and MP3 at a quality for keeping. The file's
// bytes, or why they could not be made.
Result<std::string> EncodeAudio(AudioContainer container, std::span<const float> frames,
                                int32_t sampleRate, double gainDb = 0.0);
