// Unpacking the short messages the player sends into the channel messages the layer passes on.

#include <gtest/gtest.h>

#include "platform/short_message.h"
#include "platform/windows_midi.h"

namespace {

struct UnpackCase {
  const char* what;
  DWORD message;
  ChannelMessage unpacked;
};

// The status is the lowest byte, then data1, then data2. 0x00642499 splits into 0x99, a note-on
// for channel 9, then 0x24, key 36, and 0x64, velocity 100. Data bytes are masked to seven bits
// before velocity is tested for 0: in 0x00803C91 the 0x80 becomes 0, which turns the note-on into
// a note-off.
const UnpackCase UNPACK_CASES[] = {
    {"note-on", 0x00642499, {MessageKind::NOTE_ON, 9, 36, 100}},
    {"note-off", 0x00403C80, {MessageKind::NOTE_OFF, 0, 60, 64}},
    {"note-on with velocity 0 is a note-off", 0x00004090, {MessageKind::NOTE_OFF, 0, 64, 0}},
    {"control change", 0x007F07B5, {MessageKind::CONTROL_CHANGE, 5, 7, 127}},
    {"program change", 0x000018C3, {MessageKind::PROGRAM_CHANGE, 3, 24, 0}},
    {"a program change has no second data byte",
     0x005518CF,
     {MessageKind::PROGRAM_CHANGE, 15, 24, 0}},
    {"the top byte is ignored", 0xFF642499, {MessageKind::NOTE_ON, 9, 36, 100}},
    {"data bytes keep seven bits", 0x00E4A499, {MessageKind::NOTE_ON, 9, 0x24, 0x64}},
    {"seven-bit velocity 0 after masking", 0x00803C91, {MessageKind::NOTE_OFF, 1, 60, 0}},
    {"pitch bend is not passed on", 0x004000E0, {MessageKind::OTHER, 0, 0, 0x40}},
    {"aftertouch is not passed on", 0x00103CA2, {MessageKind::OTHER, 2, 60, 0x10}},
    {"a data byte alone is not a message", 0x0000403C, {MessageKind::OTHER, 0x0C, 0x40, 0}},
    {"system messages are not passed on", 0x000000F8, {MessageKind::OTHER, 8, 0, 0}},
};

TEST(UnpackShortMessageTest, SplitsStatusChannelAndDataBytes) {
  for (const UnpackCase& c : UNPACK_CASES) {
    SCOPED_TRACE(c.what);
    const ChannelMessage unpacked = UnpackShortMessage(c.message);
    EXPECT_EQ(static_cast<int>(unpacked.kind), static_cast<int>(c.unpacked.kind));
    // Channel and data1 are compared for OTHER too: 0xF8 must still give channel 8.
    EXPECT_EQ(unpacked.channel, c.unpacked.channel);
    EXPECT_EQ(unpacked.data1, c.unpacked.data1);
    // For OTHER the second data byte is left open, so the values the table gives there are not
    // checked.
    if (c.unpacked.kind != MessageKind::OTHER) {
      EXPECT_EQ(unpacked.data2, c.unpacked.data2);
    }
  }
}

}  // namespace
