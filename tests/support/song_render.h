#pragma once

// The song as the sound tests hold a recording against it: its events, and messages rendered
// offline as the player's synthesizer renders them.

#include <fluidsynth.h>

#include <cstddef>
#include <vector>

#include "sequencer/sequencer.h"

// The built-in song's events, made once.
const std::vector<MidiEvent>& SongEvents();
// How many of them open every repetition before its first note: the volumes and programs.
std::size_t SetUpLength();

// A channel message and the frame of the render it is applied at.
struct FramedMessage {
  std::size_t frame;
  int status;
  int channel;
  int data1;
  int data2;
};

// `frames` of interleaved stereo from `synth` at the player's gain, each message applied at its
// frame (in order; those at or past the end change nothing heard).
std::vector<float> Render(fluid_synth_t* synth, const std::vector<FramedMessage>& messages,
                          std::size_t frames);
