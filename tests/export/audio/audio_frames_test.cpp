/*
 * Pins how a time in milliseconds becomes an audio frame and how long a recording lasts. FrameAt
 * counts at 44100 frames a second unless given another rate. RecordingFrames builds on it: the
 * frame of the latest message plus a 2000 ms tail, which is all that an empty list gets.
 */
#include <gtest/gtest.h>

#include <vector>

#include "export/audio/audio_render.h"

namespace {

TEST(FrameAt, RoundsDownToTheFrameAtOrBeforeTheTime) {
  // 142 ms is 6262.2 frames and gives 6262, and a negative time gives 0. The last row's frame
  // exceeds 32 bits, so the product must be taken in 64.
  const struct {
    int64_t ms;
    int64_t frame;
  } cases[] = {
      {0, 0},       {1, 44},       {10, 441}, {142, 6262},
      {284, 12524}, {1000, 44100}, {-5, 0},   {2147483647, int64_t{2147483647} * 441 / 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrameAt(c.ms), c.frame) << c.ms << " ms";
  }
}

TEST(RecordingFrames, RunsToTheLastMessageThenTheTail) {
  const int64_t tail = FrameAt(AUDIO_TAIL_MS);
  EXPECT_EQ(tail, 88200);
  EXPECT_EQ(RecordingFrames({}), tail);
  EXPECT_EQ(RecordingFrames({{0, NOTE_ON, 60, 100, 0}, {2272, NOTE_OFF, 60, 0, 0}}),
            FrameAt(2272) + tail);
  // The latest message counts even if the list is out of order.
  EXPECT_EQ(RecordingFrames({{568, NOTE_OFF, 60, 0, 0}, {284, NOTE_ON, 60, 100, 0}}),
            FrameAt(568) + tail);
}

TEST(FrameAt, CountsAtTheAskedRate) {
  EXPECT_EQ(FrameAt(1000, 48000), 48000);
  EXPECT_EQ(FrameAt(142, 48000), 6816);
  EXPECT_EQ(RecordingFrames({{2272, NOTE_OFF, 60, 0, 0}}, 48000), FrameAt(2272 + 2000, 48000));
}

}  // namespace
