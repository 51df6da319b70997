/*
 * Checks the conversion of timed events into the bytes of a standard MIDI file, from the parts to
 * the whole. MsToTicks and EncodeVariableLength are tried alone first, since a delta time in a
 * track is a tick count in variable-length form. BuildMidiFile is then compared with bytes made by
 * hand, with an empty list and with events out of channel order. The last test feeds it events
 * that must produce an error in place of a file.
 */
#include "export/song/midi_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/error_of.h"

namespace {

using Bytes = std::string;

// 142 ms is 120 ticks, so ticks are ms * 60 / 71, and as 60 and 71 share no factor the result is
// whole just for multiples of 71. In the last case ms * 60 passes 32 bits, although the 1814774880
// ticks themselves fit.
TEST(MsToTicks, ConvertsOnlyWholeTicks) {
  const struct {
    int64_t ms;
    std::optional<int64_t> ticks;
  } cases[] = {
      {0, 0},
      {71, 60},
      {142, 120},
      {568, 480},
      {401 * 142, 401 * 120},
      {1, std::nullopt},
      {100, std::nullopt},
      {-142, std::nullopt},
      {int64_t{2147483647}, std::nullopt},  // not a multiple of 71
      {int64_t{2147483608} / 142 * 142, int64_t{2147483608} / 142 * 120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MsToTicks(c.ms), c.ticks) << c.ms << " ms";
  }
}

// 0x2000 is 64 * 128 + 0: the high group 0x40 gets the continuation bit and becomes 0xC0, then
// 0x00 ends the number.
TEST(EncodeVariableLength, SevenBitsPerByteMostSignificantFirst) {
  const struct {
    uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, Bytes(1, '\0')},
      {0x40, "\x40"},
      {0x7F, "\x7F"},
      {0x80, Bytes("\x81\x00", 2)},
      {0x2000, Bytes("\xC0\x00", 2)},
      {0x3FFF, "\xFF\x7F"},
      {0x4000, Bytes("\x81\x80\x00", 3)},
      {0x1FFFFF, "\xFF\xFF\x7F"},
      {0x200000, Bytes("\x81\x80\x80\x00", 4)},
      {0x0FFFFFFF, "\xFF\xFF\xFF\x7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeVariableLength(c.value), c.bytes) << c.value;
  }
  // Four bytes of seven bits hold 28 bits, and this value is the first to need 29.
  EXPECT_THROW(EncodeVariableLength(0x10000000), std::invalid_argument);
}

// Worked out by hand from the file format: one flute note of two sixteenths (284 ms = 240 ticks).
TEST(BuildMidiFile, WritesConductorAndNamedChannelTrack) {
  const std::vector<MidiEvent> events = {
      {0, CONTROL_CHANGE, 7, 127, 0},
      {0, PROGRAM_CHANGE, 73, 0, 4},
      {0, NOTE_ON, 72, 100, 4},
      {284, NOTE_OFF, 72, 0, 4},
  };
  // The track lengths are sums of the pieces below: 4+7+7+8+6+4+5 = 0x29 and 4+5+3+4+5+4 = 0x19.
  // 240 ticks are 1 * 128 + 112, written 0x81 0x70 in both tracks, so the conductor ends when the
  // note does.
  const Bytes expected =
      Bytes("MThd\0\0\0\x06\0\x01\0\x02\x01\xE0", 14) +
      // Conductor: the sequence name, tempo 568000 us, 4/4, B major (five
      // sharps), the silent channel's volume, end.
      Bytes("MTrk\0\0\0\x29", 8) + Bytes("\0\xFF\x03\x07", 4) + "Velmora" +
      Bytes("\0\xFF\x51\x03\x08\xAA\xC0", 7) + Bytes("\0\xFF\x58\x04\x04\x02\x18\x08", 8) +
      Bytes("\0\xFF\x59\x02\x05\0", 6) + Bytes("\0\xB0\x07\x7F", 4) +
      Bytes("\x81\x70\xFF\x2F\0", 5) +
      // Channel 4: its name, program, note, end.
      Bytes("MTrk\0\0\0\x19", 8) + Bytes("\0\xFF\x03\x05", 4) + "Flute" + Bytes("\0\xC4\x49", 3) +
      Bytes("\0\x94\x48\x64", 4) + Bytes("\x81\x70\x84\x48\0", 5) + Bytes("\0\xFF\x2F\0", 4);
  EXPECT_EQ(BuildMidiFile(events).value(), expected);
}

// The track is five bytes shorter than the 0x29 above: no volume event, and an end at tick 0 with
// a one-byte delta.
TEST(BuildMidiFile, EmptyListIsAConductorTrackAlone) {
  const Bytes file = BuildMidiFile({}).value();
  EXPECT_EQ(file.substr(0, 14), Bytes("MThd\0\0\0\x06\0\x01\0\x01\x01\xE0", 14));
  EXPECT_EQ(file.substr(14, 8), Bytes("MTrk\0\0\0\x24", 8));
  EXPECT_EQ(file.size(), 14u + 8u + 0x24u);
}

TEST(BuildMidiFile, ChannelTracksFollowChannelOrderNotFirstAppearance) {
  const std::vector<MidiEvent> events = {
      {0, NOTE_ON, 36, 40, 9},   {0, NOTE_ON, 40, 90, 2},   {0, PROGRAM_CHANGE, 32, 0, 2},
      {142, NOTE_OFF, 36, 0, 9}, {142, NOTE_OFF, 40, 0, 2},
  };
  const Bytes file = BuildMidiFile(events).value();
  EXPECT_EQ(file.substr(10, 2), Bytes("\0\x03", 2));
  const size_t bass = file.find("Acoustic Bass");
  const size_t drums = file.find("Drums");
  ASSERT_NE(bass, Bytes::npos);
  ASSERT_NE(drums, Bytes::npos);
  EXPECT_LT(bass, drums);
}

TEST(BuildMidiFile, RefusesWhatTheFileCannotHoldExactly) {
  const struct {
    const char* what;
    std::vector<MidiEvent> events;
  } cases[] = {
      {"negative time", {{-142, NOTE_ON, 60, 100, 0}}},
      {"time between ticks", {{100, NOTE_ON, 60, 100, 0}}},
      {"times running backwards", {{284, NOTE_ON, 60, 100, 0}, {142, NOTE_OFF, 60, 0, 0}}},
      {"channel 16", {{0, NOTE_ON, 60, 100, 16}}},
      {"channel -1", {{0, NOTE_ON, 60, 100, -1}}},
      {"channel bits in the status", {{0, 0x95, 60, 100, 0}}},
      {"system message", {{0, 0xF0, 0, 0, 0}}},
      {"data status byte", {{0, 0x40, 0, 0, 0}}},
      {"key above 127", {{0, NOTE_ON, 128, 100, 0}}},
      {"velocity above 127", {{0, NOTE_ON, 60, 200, 0}}},
      {"program above 127", {{0, PROGRAM_CHANGE, 130, 0, 0}}},
      {"gap beyond a variable-length quantity",
       {{0, NOTE_ON, 60, 100, 0}, {2147483608 / 142 * 142, NOTE_OFF, 60, 0, 0}}},
  };
  // No error and an empty reason both turn into "", so one comparison rejects either.
  for (const auto& c : cases) {
    // Refused, with a reason.
    EXPECT_NE(ErrorOf(BuildMidiFile(c.events)).value_or(""), "") << c.what;
  }
}

}  // namespace
