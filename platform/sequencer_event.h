#pragma once

#include <alsa/asoundlib.h>

#include <optional>

#include "platform/short_message.h"

// The ALSA sequencer event for a channel message, sent from our port `sourcePort` to its
// subscribers, directly (no queue). Nothing for a message the mapper does not pass on.
std::optional<snd_seq_event_t> ToSequencerEvent(const ChannelMessage& message, int sourcePort);
