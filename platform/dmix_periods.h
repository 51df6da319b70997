#pragma once

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

// ALSA's dmix device, the default device of a card when no audio server runs, takes its period
// and buffer from ALSA's configuration ("defaults.dmix.<card id>.period_size" and ".periods"),
// 1024 × 16 frames unless the user set them: 341 ms at its 48 kHz, far more than the embedded
// synthesizer needs. These set 256 × 4 frames (21 ms) for every card the configuration has no
// value for; a value the user set stays as it is.
inline constexpr int DMIX_PERIOD_FRAMES = 256;
inline constexpr int DMIX_PERIODS = 4;

// In `configuration`, for the cards with these ids. False when ALSA would not take them.
bool AddDmixPeriods(snd_config_t* configuration, const std::vector<std::string>& cardIds);

// In this process's own copy of ALSA's global configuration, for every card on the machine, so
// that the dmix devices that this process opens from now on have short buffers. (A dmix device
// that another program holds open already keeps the periods it was opened with.)
void ShortenDmixBuffers();
