#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "export/audio/audio_file.h"
#include "export/audio/audio_render.h"
#include "export/audio/loudness.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"

// One file to encode from a recording.
struct RecordingRequest {
  AudioContainer container;
  bool compact = false;  // Opus at the web page's smaller bit rate
};

// Renders the list once at `sampleRate` (RenderRecording), meters it on a thread of its own as it
// is made, masters it to `loudnessLufs` (nothing keeps FluidSynth's own level) with its true peak
// at or below TRUE_PEAK_CEILING_DBTP, and encodes it once for each request, up to `cpuCores`
// encoders side by side. The files' bytes in the requests' order, or the first reason something
// failed.
std::variant<std::vector<std::string>, std::string> MakeRecordings(
    const std::vector<MidiEvent>& events, SoundFontSynths& soundFont, int32_t sampleRate,
    std::optional<double> loudnessLufs, const std::vector<RecordingRequest>& requests,
    const RenderProgress& progress, int cpuCores = RenderCores());

// The gain that masters a recording of this reading to `loudnessLufs`: 0 dB when there is no
// target or no reading.
double MasteringGainDb(const std::optional<Loudness>& reading, std::optional<double> loudnessLufs);
