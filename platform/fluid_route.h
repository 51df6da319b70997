#pragma once

#include <fluidsynth.h>

#include <optional>

#include "platform/short_message.h"

// The embedded route: a FluidSynth synthesizer with the system's General MIDI SoundFont, heard
// through an audio driver of FluidSynth.
struct FluidRoute {
  fluid_settings_t* settings;
  fluid_synth_t* synth;
  fluid_audio_driver_t* audio;
};

// Nothing when there is no SoundFont or no audio output to play through.
std::optional<FluidRoute> OpenFluidRoute();
void CloseFluidRoute(const FluidRoute& route);

// Hands one channel message to the synthesizer.
void PlayOnSynth(fluid_synth_t* synth, const ChannelMessage& message);
