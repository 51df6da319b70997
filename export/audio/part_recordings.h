#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "export/audio/audio_render.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"

// One instrument's recording, as the web page's mixer plays it.
struct PartRecording {
  int32_t channel;
  std::string bytes;  // Ogg Opus, compact
};

// The list with only `channel`'s notes: every other message kept, so that each part is set up
// (programs, volumes) as in the whole song.
std::vector<MidiEvent> PartEvents(const std::vector<MidiEvent>& events, int32_t channel);

// The channels that sound a note, in order.
std::vector<int32_t> SoundingChannels(const std::vector<MidiEvent>& events);

// One recording per sounding channel, each rendered on a synthesizer of its own (side by side on
// up to `cpuCores` threads) and all as long as the whole song's recording. They are mastered
// together: their sum is metered as the whole recording is, and the one gain that masters the sum
// to `loudnessLufs` (true peak at or below the ceiling) is given to every part, so that all of
// them played together at full volume are the mastered song. Encoded as compact Opus at
// `sampleRate`. The recordings in channel order, or the first reason something failed.
std::variant<std::vector<PartRecording>, std::string> MakePartRecordings(
    const std::vector<MidiEvent>& events, SoundFontSynths& soundFont, int32_t sampleRate,
    std::optional<double> loudnessLufs, const RenderProgress& progress,
    int cpuCores = RenderCores());
