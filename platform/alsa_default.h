#pragma once

#include <alsa/asoundlib.h>

#include <string>

// The type of ALSA's default PCM device as `configuration` defines it ("pulse" for PulseAudio's
// plugin, "pipewire" for PipeWire's, "plug", "asym" and so on over a card), or nothing when it
// has no definition that can be read.
std::string DefaultPcmType(snd_config_t* configuration);

// Whether ALSA's default device, in this process's configuration as ALSA has loaded it (its
// hooks applied), is PipeWire's plugin.
bool AlsaDefaultIsPipeWire();
