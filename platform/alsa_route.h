#pragma once

#include <alsa/asoundlib.h>

#include <optional>

#include "platform/short_message.h"

// The route to a synthesizer already on the machine: our own output port, connected to the
// synthesizer's port through the ALSA sequencer.
struct AlsaRoute {
  snd_seq_t* sequencer;
  int port;
};

// Nothing when there is no sequencer or no synthesizer port on it.
std::optional<AlsaRoute> OpenAlsaRoute();
void SendToAlsa(const AlsaRoute& route, const ChannelMessage& message);
void CloseAlsaRoute(const AlsaRoute& route);
