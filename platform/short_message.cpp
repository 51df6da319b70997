/*
 * Turns a packed MIDI message into its fields: UnpackShortMessage cuts out the bytes, and KindOf
 * names the kind from the status and second data byte. 0x643C91 gives status 0x91, data1 0x3C,
 * data2 0x64.
 */
#include "platform/short_message.h"

#include "arranger/midi.h"

namespace {

constexpr uint8_t DATA_BITS = 0x7F;

MessageKind KindOf(uint8_t status, uint8_t data2) {
  const auto kind = static_cast<uint8_t>(status & STATUS_KIND_BITS);
  // Asked before the switch, where a note-on that releases its key would match NOTE_ON and a plain
  // note-off would end as OTHER.
  if (ReleasesKey(kind, data2)) {
    return MessageKind::NOTE_OFF;
  }
  switch (kind) {
    case NOTE_ON:
      return MessageKind::NOTE_ON;
    case CONTROL_CHANGE:
      return MessageKind::CONTROL_CHANGE;
    case PROGRAM_CHANGE:
      return MessageKind::PROGRAM_CHANGE;
    default:
      return MessageKind::OTHER;
  }
}

}  // namespace

ChannelMessage UnpackShortMessage(DWORD message) {
  const auto status = static_cast<uint8_t>(message & 0xFF);
  const auto data1 = static_cast<uint8_t>((message >> 8) & DATA_BITS);
  const auto data2 = static_cast<uint8_t>((message >> 16) & DATA_BITS);
  const MessageKind kind = KindOf(status, data2);
  // A program change has one data byte; whatever rides in the second is not part of it.
  return {kind, static_cast<uint8_t>(status & STATUS_CHANNEL_BITS), data1,
          kind == MessageKind::PROGRAM_CHANGE ? uint8_t{0} : data2};
}
