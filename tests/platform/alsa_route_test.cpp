// The route to a synthesizer on the sequencer: which announcements may bring one back.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "platform/alsa_route.h"

namespace {

TEST(MayBringASynthesizerTest, OnlyAClientOrPortThatStartsOrChanges) {
  const struct {
    int type;
    bool mayBring;
  } cases[] = {
      {SND_SEQ_EVENT_CLIENT_START, true},     {SND_SEQ_EVENT_CLIENT_CHANGE, true},
      {SND_SEQ_EVENT_PORT_START, true},       {SND_SEQ_EVENT_PORT_CHANGE, true},
      {SND_SEQ_EVENT_CLIENT_EXIT, false},     {SND_SEQ_EVENT_PORT_EXIT, false},
      {SND_SEQ_EVENT_PORT_SUBSCRIBED, false}, {SND_SEQ_EVENT_PORT_UNSUBSCRIBED, false},
      {SND_SEQ_EVENT_NOTEON, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayBringASynthesizer(c.type), c.mayBring) << "event type " << c.type;
  }
}

}  // namespace
