#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/audio/audio_file.h"
#include "export/audio/audio_render.h"
#include "export/audio/loudness.h"
#include "export/result.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"

// The rate of a render made only to find the mastering gain (for a page, which plays the song on
// a synthesizer of its own, when the call makes no recording), at half the cost of a 48 kHz one.
// Its gain was measured within 0.11 dB of a 48 kHz render's where the loudness sets it and within
// 0.33 dB where the true peak does (16 kHz was 1.2 dB off there: the true peak of a render sampled
// that low reads lower).
inline constexpr int32_t GAIN_RENDER_SAMPLE_RATE = 24000;

// One file to encode from a recording.
struct RecordingRequest {
  AudioContainer container;
};

// What one render makes.
struct Recordings {
  std::vector<std::string> files;  // in the requests' order
  double gainDb = 0.0;             // the mastering gain the files were made with
};

// Renders the list once at `sampleRate` (FluidSynth on `renderCores` threads of its own), meters
// it on a thread of its own as it is made, masters it to `loudnessLufs` (nothing keeps
// FluidSynth's own level) with its true peak at or below TRUE_PEAK_CEILING_DBTP, and encodes it
// once for each request, up to one encoder per core of the machine side by side. With no request
// it only finds the mastering gain. The bytes, or the first reason something failed.
Result<Recordings> MakeRecordings(const std::vector<MidiEvent>& events, SoundFontSynths& soundFont,
                                  int32_t sampleRate, std::optional<double> loudnessLufs,
                                  const std::vector<RecordingRequest>& requests,
                                  const RenderProgress& progress, int renderCores = RenderCores());

// The gain that masters a recording of this reading to `loudnessLufs`: 0 dB when there is no
// target or no reading.
double MasteringGainDb(const std::optional<Loudness>& reading, std::optional<double> loudnessLufs);
