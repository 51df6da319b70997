#pragma once

#include <fluidsynth.h>

#include <optional>

#include "platform/fluid_audio.h"
#include "platform/short_message.h"

// The embedded route: a FluidSynth synthesizer with the system's General MIDI SoundFont, heard
// through an audio driver of FluidSynth that is reopened whenever the audio server comes back.
struct FluidRoute {
  fluid_settings_t* settings;
  fluid_synth_t* synth;
  FluidAudio* audio;
};

// Nothing when there is no SoundFont or no audio output to play through. Once it returns, audio
// is flowing: the first message is heard in full.
std::optional<FluidRoute> OpenFluidRoute();
void CloseFluidRoute(const FluidRoute& route);

// Hands one channel message to the synthesizer.
void PlayOnSynth(fluid_synth_t* synth, const ChannelMessage& message);
