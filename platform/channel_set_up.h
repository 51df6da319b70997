#pragma once

#include <array>
#include <optional>
#include <vector>

#include "arranger/midi.h"
#include "platform/short_message.h"

// What the song has set on each channel so far: its volume (controller 7) and its program. A
// synthesizer that comes in mid-song is sent this first, so that it plays with the song's
// instruments at the song's volumes.
struct ChannelSetUp {
  std::array<std::optional<uint8_t>, CHANNEL_COUNT> volume;
  std::array<std::optional<uint8_t>, CHANNEL_COUNT> program;
};

// Notes what `message` sets; a note or any other controller changes nothing.
void NoteSetUp(ChannelSetUp& setUp, const ChannelMessage& message);

// The messages that set a fresh synthesizer up the same way: every volume that was set, channel
// by channel, then every program.
std::vector<ChannelMessage> SetUpMessages(const ChannelSetUp& setUp);
