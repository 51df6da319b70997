// The volumes and programs a synthesizer that comes in mid-song is sent first.

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "arranger/arranger.h"
#include "platform/channel_set_up.h"
#include "platform/short_message.h"
#include "playback/midi_port.h"
#include "sequencer/sequencer.h"

namespace {

ChannelMessage Volume(uint8_t channel, uint8_t value) {
  return {MessageKind::CONTROL_CHANGE, channel, 7, value};
}
// A program change carries one data byte; the second is 0 here so that all four fields can be
// compared.
ChannelMessage Program(uint8_t channel, uint8_t program) {
  return {MessageKind::PROGRAM_CHANGE, channel, program, 0};
}

// Tuples of int compare and print field by field in a failed expectation, where a uint8_t could
// print as a character.
std::vector<std::tuple<int, int, int, int>> Fields(const std::vector<ChannelMessage>& messages) {
  std::vector<std::tuple<int, int, int, int>> fields;
  for (const ChannelMessage& m : messages) {
    fields.emplace_back(static_cast<int>(m.kind), m.channel, m.data1, m.data2);
  }
  return fields;
}

// The order of sending does not matter, only the last value of each kind on a channel: volumes 127
// then 90 on channel 1 leave the single message 90. Volumes come out first, then programs, both by
// rising channel.
TEST(ChannelSetUpTest, AFreshSynthesizerGetsTheLatestVolumesThenPrograms) {
  const struct {
    const char* what;
    std::vector<ChannelMessage> sent;
    std::vector<ChannelMessage> setUp;
  } cases[] = {
      {"nothing sent, nothing to set up", {}, {}},
      {"notes and other controllers are not set-up",
       {{MessageKind::NOTE_ON, 0, 60, 100},
        {MessageKind::NOTE_OFF, 0, 60, 0},
        {MessageKind::CONTROL_CHANGE, 0, 10, 64},
        {MessageKind::CONTROL_CHANGE, 0, 123, 0}},
       {}},
      {"volumes channel by channel, then programs",
       {Program(9, 0), Volume(4, 127), Program(2, 33), Volume(0, 127)},
       {Volume(0, 127), Volume(4, 127), Program(2, 33), Program(9, 0)}},
      {"the last value of each counts",
       {Volume(1, 127), Program(1, 48), Volume(1, 90), Program(1, 49)},
       {Volume(1, 90), Program(1, 49)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelSetUp setUp;
    for (const ChannelMessage& message : c.sent) {
      NoteSetUp(setUp, message);
    }
    EXPECT_EQ(Fields(SetUpMessages(setUp)), Fields(c.setUp));
  }
}

TEST(ChannelSetUpTest, TheSongsOwnSetUpComesBackWhole) {
  // What the player sends of the song before its first wait, through the short messages.
  const Song song = BuildFullOrchestra();
  ChannelSetUp setUp;
  for (const MidiEvent& event : BuildEvents(song)) {
    // Every event of the song goes in, notes too, so the match below also needs them to leave the
    // set-up alone. Packing and unpacking must keep kind, channel and both data bytes.
    NoteSetUp(setUp, UnpackShortMessage(PackShortMessage(event)));
  }
  std::vector<ChannelMessage> expected;
  for (uint8_t channel = 0; channel < 16; ++channel) {
    expected.push_back(Volume(channel, 127));
  }
  // The comparison is in order, so this walk over the programs must give rising channels, as the
  // set-up does.
  for (const auto& [channel, program] : song.programs) {
    expected.push_back(Program(static_cast<uint8_t>(channel), static_cast<uint8_t>(program)));
  }
  EXPECT_EQ(Fields(SetUpMessages(setUp)), Fields(expected));
}

}  // namespace
