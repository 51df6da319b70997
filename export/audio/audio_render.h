#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fluidsynth.h>

#include "export/result.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"

// The sample rate of a recording when none is asked for.
inline constexpr int32_t AUDIO_SAMPLE_RATE = 44100;
inline constexpr int32_t AUDIO_CHANNELS = 2;
// How long the recording runs on after the last message, so the last notes ring out.
inline constexpr int32_t AUDIO_TAIL_MS = 2000;

// The frame at which a message at `ms` is applied; times before the start count as the start.
int64_t FrameAt(int64_t ms, int32_t sampleRate = AUDIO_SAMPLE_RATE);

// Frames in the recording of the list: up to its last message, then the tail.
int64_t RecordingFrames(const std::vector<MidiEvent>& events,
                        int32_t sampleRate = AUDIO_SAMPLE_RATE);

// Receives the recording block by block as interleaved stereo frames; a failure is the reason to
// stop.
using AudioSink = std::function<Result<void>(const float* frames, size_t frameCount)>;
// Told the share of the recording done so far, from 0 to 1.
using RenderProgress = std::function<void(double done)>;

// Plays the list offline on `synth`, each message applied at its frame, and hands every block to
// `sink`; a failure says why it stopped. FluidSynth works in blocks of 64 frames, so a message
// takes effect at the first such block boundary at or after its frame.
Result<void> RenderEvents(const std::vector<MidiEvent>& events, fluid_synth_t* synth,
                          int32_t sampleRate, const AudioSink& sink,
                          const RenderProgress& progress);
// The same on a one-core synthesizer with the SoundFont at `soundFontPath`.
Result<void> RenderEvents(const std::vector<MidiEvent>& events, const std::string& soundFontPath,
                          int32_t sampleRate, const AudioSink& sink,
                          const RenderProgress& progress);
// The same at the usual sample rate.
Result<void> RenderEvents(const std::vector<MidiEvent>& events, const std::string& soundFontPath,
                          const AudioSink& sink, const RenderProgress& progress);

// The cores a recording is rendered on: all the machine has.
int RenderCores();

// The whole recording in memory, interleaved stereo, played by one FluidSynth that renders its
// voices on `cpuCores` threads of its own (synth.cpu-cores): the samples of a one-core render,
// sample for sample. `watcher`, when given, is handed each block as it is made, on the calling
// thread; its reason to stop stops the render. The recording, or why there is none.
Result<std::vector<float>> RenderRecording(const std::vector<MidiEvent>& events,
                                           SoundFontSynths& soundFont, int32_t sampleRate,
                                           const RenderProgress& progress,
                                           int cpuCores = RenderCores(),
                                           const AudioSink& watcher = {});
