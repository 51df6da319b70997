/*
 * Keeps the latest volume and program seen for each channel and turns them back into messages that
 * restore them; other messages leave the record alone.
 */
#include "platform/channel_set_up.h"

#include "arranger/midi.h"

void NoteSetUp(ChannelSetUp& setUp, const ChannelMessage& message) {
  const size_t channel = message.channel & STATUS_CHANNEL_BITS;
  if (message.kind == MessageKind::CONTROL_CHANGE && message.data1 == CHANNEL_VOLUME) {
    setUp.volume[channel] = message.data2;
  } else if (message.kind == MessageKind::PROGRAM_CHANGE) {
    setUp.program[channel] = message.data1;
  }
}

std::vector<ChannelMessage> SetUpMessages(const ChannelSetUp& setUp) {
  std::vector<ChannelMessage> messages;
  // A channel never set gives no message: with volume 100 on channel 2 alone, the result is one
  // control change.
  for (uint8_t channel = 0; channel < setUp.volume.size(); ++channel) {
    if (const std::optional<uint8_t> volume = setUp.volume[channel]) {
      messages.push_back({MessageKind::CONTROL_CHANGE, channel, CHANNEL_VOLUME, *volume});
    }
  }
  for (uint8_t channel = 0; channel < setUp.program.size(); ++channel) {
    if (const std::optional<uint8_t> program = setUp.program[channel]) {
      // A program change has a single data byte, so the second is 0.
      messages.push_back({MessageKind::PROGRAM_CHANGE, channel, *program, 0});
    }
  }
  return messages;
}
