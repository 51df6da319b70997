#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sequencer/sequencer.h"

inline constexpr int32_t AUDIO_SAMPLE_RATE = 44100;
inline constexpr int32_t AUDIO_CHANNELS = 2;
// How long the recording runs on after the last message, so the last notes ring out.
inline constexpr int32_t AUDIO_TAIL_MS = 2000;

// The frame at which a message at `ms` is applied; times before the start count as the start.
int64_t FrameAt(int64_t ms);

// Frames in the recording of the list: up to its last message, then the tail.
int64_t RecordingFrames(const std::vector<MidiEvent>& events);

// Receives the recording block by block as interleaved stereo frames. Nothing to go on, or the
// reason to stop.
using AudioSink = std::function<std::optional<std::string>(const float* frames, size_t frameCount)>;
// Told the share of the recording done so far, from 0 to 1.
using RenderProgress = std::function<void(double done)>;

// Plays the list offline through FluidSynth with the SoundFont, each message applied at its
// frame, and hands every block to `sink`. Nothing on success, otherwise the reason it stopped.
// FluidSynth works in blocks of 64 frames, so a message takes effect at the first such block
// boundary at or after its frame.
std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events,
                                        const std::string& soundFontPath, const AudioSink& sink,
                                        const RenderProgress& progress);
