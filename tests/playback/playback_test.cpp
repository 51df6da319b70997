// The port and the player, against the recording platform.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "playback/midi_port.h"
#include "playback/player.h"
#include "playback/send_gate.h"
#include "sequencer/sequencer.h"
#include "tests/support/recording_platform.h"

namespace {

// Starts each test with an empty recording and the global handle already set, so that tests can
// send without opening first.
class RecordedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRecording();
    hMidi = RecordedHandle();
  }
};

// The handle as a number, the form in which the recorded calls hold it.
const uintptr_t HANDLE = RecordedHandleValue();

// --- Opening -------------------------------------------------------------------------------

using OpenMidiTest = RecordedTest;

// Success is equality with MMSYSERR_NOERROR, not a test of sign or range, hence the rows with the
// largest signed and unsigned values.
TEST_F(OpenMidiTest, SucceedsExactlyWhenThePlatformReportsNoError) {
  const struct {
    MMRESULT result;
    bool opened;
  } cases[] = {
      {MMSYSERR_NOERROR, true},      {MMSYSERR_ERROR, false},
      {MMSYSERR_BADDEVICEID, false}, {MMSYSERR_ALLOCATED, false},
      {MMSYSERR_NODRIVER, false},    {MMSYSERR_NOMEM, false},
      {0x7FFFFFFFu, false},          {std::numeric_limits<MMRESULT>::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ResetRecording();
    SetOpenResult(c.result);
    EXPECT_EQ(OpenMidi(), c.opened);
  }
}

TEST_F(OpenMidiTest, OpensTheMapperIntoTheGlobalHandleWithoutACallback) {
  // Cleared first, so that the last check proves the open filled it in. The fixture had already
  // set it to the same value.
  hMidi = nullptr;
  ASSERT_TRUE(OpenMidi());
  const std::vector<RecordedCall> expected = {
      OpenCall(reinterpret_cast<uintptr_t>(&hMidi), 0xFFFFFFFFu, 0, 0, CALLBACK_NULL)};
  EXPECT_EQ(RecordedCalls(), expected);
  EXPECT_EQ(MIDI_MAPPER, 0xFFFFFFFFu);
  EXPECT_EQ(CALLBACK_NULL, 0u);
  EXPECT_EQ(hMidi, RecordedHandle());
}

TEST_F(OpenMidiTest, AFailedOpenLeavesTheHandleNull) {
  hMidi = nullptr;
  SetOpenResult(MMSYSERR_NODRIVER);
  EXPECT_FALSE(OpenMidi());
  EXPECT_EQ(hMidi, nullptr);
  EXPECT_EQ(RecordedCalls().size(), 1u);
}

TEST_F(OpenMidiTest, CloseMidiClosesTheGlobalHandleOnly) {
  CloseMidi();
  EXPECT_EQ(RecordedCalls(), std::vector<RecordedCall>{CloseCall(HANDLE)});
  // Closing leaves the variable as it was, so a handle that is not null does not mean the port is
  // open.
  EXPECT_EQ(hMidi, RecordedHandle());
}

TEST_F(OpenMidiTest, TheStopsResetResetsTheGlobalHandleAndSendsNothingElse) {
  ResetMidiOnStop();
  EXPECT_EQ(RecordedCalls(), std::vector<RecordedCall>{ResetCall(HANDLE)});
  EXPECT_EQ(hMidi, RecordedHandle());
}

// --- Packing -------------------------------------------------------------------------------

struct PackingCase {
  const char* what;
  MidiEvent event;
  DWORD message;
};

// The lowest byte is status OR channel cut to eight bits, with data1 shifted by 8 and data2 by 16.
// The channel is not limited to 0 to 15: 0x80 | 0x35 gives 0xB5, which changes the kind, 0x90 |
// 0x102 gives 0x192 and keeps 0x92, and channel -1 sets every bit and gives 0xFF.
const PackingCase PACKING_CASES[] = {
    {"note-on, drums", {0, NOTE_ON, 36, 100, 9}, 0x00642499},
    {"program change", {0, PROGRAM_CHANGE, 24, 0, 3}, 0x000018C3},
    {"channel volume", {0, CONTROL_CHANGE, 7, 127, 5}, 0x007F07B5},
    {"note-off, zero data2", {0, NOTE_OFF, 60, 0, 0}, 0x00003C80},
    {"note-on, velocity 0", {1234, NOTE_ON, 1, 0, 15}, 0x0000019F},
    {"all data bits", {0, CONTROL_CHANGE, 0xFF, 0xFF, 0}, 0x00FFFFB0},
    {"channel bits merge into the kind", {0, NOTE_OFF, 1, 2, 0x35}, 0x000201B5},
    {"bits above the status byte drop", {0, NOTE_ON, 1, 2, 0x102}, 0x00020192},
    {"negative channel", {0, NOTE_ON, 0, 0, -1}, 0x000000FF},
};

TEST(PackShortMessageTest, PacksStatusOrChannelThenDataBytesWithTheTopByteZero) {
  for (const PackingCase& c : PACKING_CASES) {
    SCOPED_TRACE(c.what);
    const DWORD message = PackShortMessage(c.event);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message >> 24, 0u);
  }
}

// The two messages are 0x00004092 and 0x00014092, which differ by exactly one in the third byte.
TEST(PackShortMessageTest, ZeroData2StillOccupiesItsByte) {
  const DWORD message = PackShortMessage({0, NOTE_ON, 64, 0, 2});
  EXPECT_EQ((message >> 16) & 0xFF, 0u);
  EXPECT_EQ(message, PackShortMessage({0, NOTE_ON, 64, 1, 2}) - 0x10000);
}

using SendTest = RecordedTest;

TEST_F(SendTest, SendsThePackingOfTheEventsBytes) {
  for (const PackingCase& c : PACKING_CASES) {
    SCOPED_TRACE(c.what);
    ResetRecording();
    // Send takes a finished status byte, so the channel is merged here and narrowed to eight bits,
    // as the packing does.
    const auto status = static_cast<uint8_t>(c.event.status | c.event.channel);
    Send(status, c.event.data1, c.event.data2);
    EXPECT_EQ(RecordedCalls(),
              std::vector<RecordedCall>{MessageCall(HANDLE, PackShortMessage(c.event))});
  }
}

// --- The gate every send goes through ------------------------------------------------------

using SendGateTest = RecordedTest;

TEST_F(SendGateTest, PassesMessagesInTurnUntilClosedThenNoneEver) {
  SendGate gate;
  PassGate(gate, RecordedHandle(), 0x00643C90);
  PassGate(gate, RecordedHandle(), 0x00003C80);
  CloseGate(gate);
  PassGate(gate, RecordedHandle(), 0x00643E90);
  // Closing a second time must neither block nor open the gate again.
  CloseGate(gate);
  PassGate(gate, RecordedHandle(), 0x00643E90);
  EXPECT_EQ(RecordedCalls(), (std::vector<RecordedCall>{MessageCall(HANDLE, 0x00643C90),
                                                        MessageCall(HANDLE, 0x00003C80)}));
}

// The stop closes the gate on one thread while the player sends on another: once CloseGate has
// returned, the reset that follows it is the last call of the port, however hard the other
// thread sends.
TEST_F(SendGateTest, NothingPassesAfterItIsClosedWhileAnotherThreadSendsHard) {
  SendGate gate;
  // Counts calls to PassGate, whether or not the message went through, so it keeps rising after
  // the gate has closed.
  std::atomic<std::size_t> attempts = 0;
  std::atomic<bool> stop = false;
  std::thread player([&] {
    while (!stop) {
      PassGate(gate, RecordedHandle(), 0x00643C90);
      ++attempts;
    }
  });
  const auto waitForAttempts = [&](std::size_t count) {
    while (attempts < count) {
      std::this_thread::yield();
    }
  };
  // At least 1000 messages have passed by now, which with the reset makes the 1001 calls required
  // below.
  waitForAttempts(1000);
  CloseGate(gate);
  midiOutReset(RecordedHandle());
  // The target is worked out once, at the call, so the thread makes about a thousand more tries
  // against the closed gate before it is told to stop.
  waitForAttempts(attempts + 1000);
  stop = true;
  player.join();

  // Read only after the join, when no other thread can still be adding calls.
  const std::vector<RecordedCall>& calls = RecordedCalls();
  ASSERT_GE(calls.size(), 1001u) << "the thread was sending when the gate closed";
  EXPECT_EQ(calls.back(), ResetCall(HANDLE)) << "a message passed after the gate closed";
  // Every call but the reset must be the whole, unaltered message.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), MessageCall(HANDLE, 0x00643C90)),
            static_cast<std::ptrdiff_t>(calls.size() - 1));
}

// --- Playing -------------------------------------------------------------------------------

MidiEvent At(int32_t time, uint8_t key = 60) {
  return {time, NOTE_ON, key, 100, 0};
}

RecordedCall Sent(const MidiEvent& event) {
  return MessageCall(HANDLE, PackShortMessage(event));
}

struct PlayingCase {
  const char* what;
  std::vector<MidiEvent> events;
  std::vector<RecordedCall> calls;
};

// Each event has a key of its own, so a recorded message shows which event it came from. Going
// from 500 to 200 sleeps nothing, and the next wait is 300 - 200 = 100, counted from the smaller
// time. The widest gap, from -2147483648 to 2147483647, is 4294967295 or 0xFFFFFFFF: it fills an
// unsigned 32-bit number and would overflow a signed one.
std::vector<PlayingCase> PlayingCases() {
  const MidiEvent a = At(0, 1), b = At(142, 2), c = At(426, 3);
  const MidiEvent late = At(284, 4), same1 = At(284, 5), same2 = At(284, 6);
  const MidiEvent high = At(500, 7), low = At(200, 8), after = At(300, 9);
  const MidiEvent negative = At(-1000, 10), positive = At(1000, 11);
  const MidiEvent minimum = At(std::numeric_limits<int32_t>::min(), 12);
  const MidiEvent maximum = At(std::numeric_limits<int32_t>::max(), 13);
  return {
      {"an empty list sends and sleeps nothing", {}, {}},
      {"waits are the differences of consecutive times",
       {a, b, c},
       {Sent(a), SleepCall(142), Sent(b), SleepCall(284), Sent(c)}},
      {"a first event after 0 is waited for from 0", {late}, {SleepCall(284), Sent(late)}},
      {"equal times follow back to back",
       {late, same1, same2},
       {SleepCall(284), Sent(late), Sent(same1), Sent(same2)}},
      {"a smaller time is sent at once and the next wait counts from it",
       {high, low, after},
       {SleepCall(500), Sent(high), Sent(low), SleepCall(100), Sent(after)}},
      {"a negative time is sent at once",
       {negative, positive},
       {Sent(negative), SleepCall(2000), Sent(positive)}},
      {"the widest gap is slept whole",
       {minimum, maximum},
       {Sent(minimum), SleepCall(0xFFFFFFFFu), Sent(maximum)}},
  };
}

using PlayEventsTest = RecordedTest;

TEST_F(PlayEventsTest, SleepsTheGapBeforeEachEventThenSendsIt) {
  for (const PlayingCase& c : PlayingCases()) {
    SCOPED_TRACE(c.what);
    ResetRecording();
    PlayEvents(c.events);
    EXPECT_EQ(RecordedCalls(), c.calls);
  }
}

// Of the gaps 0, 0, 142, 0, -42 and 0 only one is positive, so a walk sleeps once. The second walk
// must sleep 142 again: counting on from the first walk's last time, 100, would give 42.
TEST_F(PlayEventsTest, NeverSleepsZeroAndStartsEveryWalkFromZero) {
  const std::vector<MidiEvent> events = {At(0), At(0), At(142), At(142), At(100), At(100)};
  PlayEvents(events);
  PlayEvents(events);
  const std::vector<RecordedCall> once = {Sent(events[0]), Sent(events[1]), SleepCall(142),
                                          Sent(events[2]), Sent(events[3]), Sent(events[4]),
                                          Sent(events[5])};
  std::vector<RecordedCall> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(RecordedCalls(), twice);
}

using PlaySongTest = RecordedTest;

TEST_F(PlaySongTest, PlaysTheSongsEventListOnce) {
  Song song;
  song.programs = {{CH_PIANO, 0}, {CH_BASS, 33}};
  song.notes = {{CH_PIANO, 60, 120, 0, 4}, {CH_BASS, 36, 90, 2, 2}, {9, 42, 40, 8, 2}};
  // The expectation comes from the same two functions, so this checks only that PlaySong joins
  // them and plays once, not what the events are.
  PlayEvents(BuildEvents(song));
  // A copy, because the recording is emptied before PlaySong runs.
  const std::vector<RecordedCall> expected = RecordedCalls();
  // Without this, two empty recordings would compare equal and the test would prove nothing.
  ASSERT_FALSE(expected.empty());

  ResetRecording();
  PlaySong(song);
  EXPECT_EQ(RecordedCalls(), expected);
}

TEST_F(PlaySongTest, AnEmptySongSendsOnlyItsSetUp) {
  PlaySong(Song{});
  // Sixteen messages go out even without programs or notes, and the loop shows that no sleep is
  // among them.
  ASSERT_EQ(RecordedCalls().size(), 16u);
  for (const RecordedCall& call : RecordedCalls()) {
    EXPECT_EQ(call.kind, CallKind::SHORT_MESSAGE);
  }
}

}  // namespace
