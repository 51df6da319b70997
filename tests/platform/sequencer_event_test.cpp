// The ALSA sequencer events the channel messages become.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/sequencer_event.h"
#include "platform/short_message.h"

namespace {

TEST(ToSequencerEventTest, MakesTheMatchingEventFromOurPortToItsSubscribersWithoutAQueue) {
  const struct {
    ChannelMessage message;
    snd_seq_event_type_t type;
  } cases[] = {
      {{MessageKind::NOTE_ON, 9, 36, 100}, SND_SEQ_EVENT_NOTEON},
      {{MessageKind::NOTE_OFF, 4, 72, 0}, SND_SEQ_EVENT_NOTEOFF},
      {{MessageKind::CONTROL_CHANGE, 5, 7, 127}, SND_SEQ_EVENT_CONTROLLER},
      {{MessageKind::PROGRAM_CHANGE, 3, 24, 0}, SND_SEQ_EVENT_PGMCHANGE},
  };
  for (const auto& c : cases) {
    // The label is the type's number, so a failure shows which of the four rows it belongs to.
    SCOPED_TRACE(static_cast<int>(c.type));
    const std::optional<snd_seq_event_t> event = ToSequencerEvent(c.message, 3);
    // This has to stop the test when it fails, because the lines below dereference the optional.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->type, c.type);
    EXPECT_EQ(event->source.port, 3);
    EXPECT_EQ(event->dest.client, SND_SEQ_ADDRESS_SUBSCRIBERS);
    EXPECT_EQ(event->queue, SND_SEQ_QUEUE_DIRECT);
    // Note events and controller events keep their values in different members of the event's data
    // union, so the type decides which member may be read.
    if (c.type == SND_SEQ_EVENT_NOTEON || c.type == SND_SEQ_EVENT_NOTEOFF) {
      EXPECT_EQ(event->data.note.channel, c.message.channel);
      EXPECT_EQ(event->data.note.note, c.message.data1);
      EXPECT_EQ(event->data.note.velocity, c.message.data2);
    } else {
      EXPECT_EQ(event->data.control.channel, c.message.channel);
      const bool program = c.type == SND_SEQ_EVENT_PGMCHANGE;
      // A program change carries its number as the value and leaves param at 0: data1 24 must give
      // param 0 and value 24, while controller 7 set to 127 gives param 7 and value 127.
      EXPECT_EQ(event->data.control.param, program ? 0u : c.message.data1);
      EXPECT_EQ(event->data.control.value, program ? c.message.data1 : c.message.data2);
    }
  }
}

TEST(ToSequencerEventTest, PassesOnNothingElse) {
  EXPECT_FALSE(ToSequencerEvent({MessageKind::OTHER, 0, 0, 64}, 0).has_value());
}

}  // namespace
