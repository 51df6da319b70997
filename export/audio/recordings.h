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

// One instrument's recording, as the web page's mixer plays it.
struct PartRecording {
  int32_t channel;
  std::string bytes;  // Ogg Opus, compact
};

// What one render makes.
struct Recordings {
  std::vector<std::string> files;    // in the requests' order
  std::vector<PartRecording> parts;  // when asked for: one per sounding channel, in channel order
};

// Renders the list once at `sampleRate` (FluidSynth on `renderCores` threads of its own), meters
// it on a thread of its own as it is made, masters it to `loudnessLufs` (nothing keeps
// FluidSynth's own level) with its true peak at or below TRUE_PEAK_CEILING_DBTP, and encodes it
// once for each request, up to one encoder per core of the machine side by side. With
// `withParts` the render keeps each sounding channel apart (RenderChannelRecordings): the files
// are made from the channels' sum, and each channel is also encoded as a compact Opus part with
// the same mastering gain, so that all the parts played together at full volume are the mastered
// song. The bytes, or the first reason something failed.
std::variant<Recordings, std::string> MakeRecordings(const std::vector<MidiEvent>& events,
                                                     SoundFontSynths& soundFont, int32_t sampleRate,
                                                     std::optional<double> loudnessLufs,
                                                     const std::vector<RecordingRequest>& requests,
                                                     bool withParts, const RenderProgress& progress,
                                                     int renderCores = RenderCores());

// The gain that masters a recording of this reading to `loudnessLufs`: 0 dB when there is no
// target or no reading.
double MasteringGainDb(const std::optional<Loudness>& reading, std::optional<double> loudnessLufs);
