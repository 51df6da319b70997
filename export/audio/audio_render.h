#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fluidsynth.h>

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

// Receives the recording block by block as interleaved stereo frames. Nothing to go on, or the
// reason to stop.
using AudioSink = std::function<std::optional<std::string>(const float* frames, size_t frameCount)>;
// Told the share of the recording done so far, from 0 to 1.
using RenderProgress = std::function<void(double done)>;

// Plays the list offline through one FluidSynth with the SoundFont, each message applied at its
// frame, and hands every block to `sink`. Nothing on success, otherwise the reason it stopped.
// FluidSynth works in blocks of 64 frames, so a message takes effect at the first such block
// boundary at or after its frame.
std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events,
                                        const std::string& soundFontPath, int32_t sampleRate,
                                        const AudioSink& sink, const RenderProgress& progress);
// The same at the usual sample rate.
std::optional<std::string> RenderEvents(const std::vector<MidiEvent>& events,
                                        const std::string& soundFontPath, const AudioSink& sink,
                                        const RenderProgress& progress);

// The cores a recording is rendered on when nothing else is asked: all the machine has.
int RenderCores();

// The MIDI channels and keys that the recording shares out among synthesizers.
inline constexpr int32_t CHANNELS_IN_GROUPS = 16;
inline constexpr int32_t KEYS_PER_CHANNEL = 128;
// The General MIDI percussion channel (channel 10, counted from 0).
inline constexpr size_t PERCUSSION_CHANNEL = 9;

// Where a channel's key is in the loads and groups below: channel by channel, key by key.
size_t NoteUnit(int32_t channel, int key);

// The work each key of each of the 16 channels gives a synthesizer, in seconds of sounding
// voices: each note from its note-on to its note-off (or the end of the recording) and a short
// release after, times the voices it starts on `probe`, a synthesizer with the recording's
// SoundFont that is played the list's other messages along the way (and left in their state).
std::vector<double> NoteLoads(const std::vector<MidiEvent>& events, fluid_synth_t* probe);

// Which of up to `groups` parts each load goes to: heaviest first, each to the group with the
// least so far. Only as many groups as there are loads above 0; loads of 0 go to group 0.
std::vector<size_t> ShareOut(const std::vector<double>& loads, size_t groups);

// Which of up to `groups` synthesizers plays each key of each channel (NoteLoads's order): the
// channels shared out whole, except that a channel heavier than a synthesizer's share of the
// whole is shared out key by key (the percussion channel never is, as its keys cut one another
// off). The same key of a channel always sounds on the same synthesizer, so that a note ends,
// and a repeated note cuts the last one off, where it began.
std::vector<size_t> NoteGroups(const std::vector<double>& noteLoads, size_t groups);

// The whole recording in memory, interleaved stereo. Its notes are shared out among up to
// `cpuCores` synthesizers (NoteGroups), each a FluidSynth of its own on a thread of its own, with
// the same settings as RenderEvents's; each plays its own notes and every other message of every
// channel, and the recording is their sum. With one group the samples are RenderEvents's, sample
// for sample; with more, they differ from one synthesizer's by far less than can be heard, as
// FluidSynth's voices and effects round differently. Progress is told from the calling thread.
// `mixed`, when given, is handed the recording in order, stretch by stretch, as soon as every
// synthesizer has rendered a stretch, on one of the render threads at a time; its reason to stop
// stops the render. The reason, when it fails.
std::variant<std::vector<float>, std::string> RenderRecording(
    const std::vector<MidiEvent>& events, SoundFontSynths& soundFont, int32_t sampleRate,
    const RenderProgress& progress, int cpuCores = RenderCores(), const AudioSink& mixed = {});
// The same with synthesizers made from the SoundFont at `soundFontPath`.
std::variant<std::vector<float>, std::string> RenderRecording(
    const std::vector<MidiEvent>& events, const std::string& soundFontPath, int32_t sampleRate,
    const RenderProgress& progress, int cpuCores = RenderCores(), const AudioSink& mixed = {});
