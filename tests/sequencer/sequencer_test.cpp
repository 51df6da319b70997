/*
 * Checks the event list built from a song, and the helpers that classify MIDI events and messages.
 * Most cases hand BuildEvents a small song and compare the whole list, so order, times and data
 * bytes are all pinned at once. Expected events come from On and Off, and NoteEvents strips the
 * set-up block where only the notes matter. The built-in song is checked by rules instead: event
 * count, rising times, releases first, and programs before notes. All expected times rest on a
 * tick of 142 ms.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "arranger/arranger.h"
#include "sequencer/sequencer.h"
#include "tests/support/printers.h"

namespace {

MidiEvent On(int32_t time, int32_t channel, uint8_t key, uint8_t velocity) {
  return {time, NOTE_ON, key, velocity, channel};
}

// Releases are expected with velocity 0, whatever velocity the note was struck with.
MidiEvent Off(int32_t time, int32_t channel, uint8_t key) {
  return {time, NOTE_OFF, key, 0, channel};
}

// The events after the set-up block of a song without instruments.
std::vector<MidiEvent> NoteEvents(const std::vector<Note>& notes) {
  // With no programs in the song the set-up is exactly the sixteen channel volumes, so skipping 16
  // events leaves just the notes. A song with instruments would need a larger offset.
  const std::vector<MidiEvent> events = BuildEvents(Song{{}, notes});
  return {events.begin() + 16, events.end()};
}

TEST(EventList, EmptySongIsTheChannelVolumeOfAllSixteenChannels) {
  std::vector<MidiEvent> expected;
  for (int32_t channel = 0; channel < 16; ++channel) {
    expected.push_back({0, CONTROL_CHANGE, 7, 127, channel});
  }
  EXPECT_EQ(BuildEvents(Song{}), expected);
}

// Both the programs and the notes are given out of order, so the expected list also proves that
// programs are sorted by channel and notes by time.
TEST(EventList, SetUpComesFirstThenEachNoteAtItsTime) {
  const Song song{{{3, 24}, {0, 0}, {12, 300}}, {{3, 60, 100, 4, 2}, {0, 64, 261, 0, 1}}};
  std::vector<MidiEvent> expected;
  for (int32_t channel = 0; channel < 16; ++channel) {
    expected.push_back({0, CONTROL_CHANGE, 7, 127, channel});
  }
  // Programs in channel order, each cut to its low eight bits, as are velocities.
  expected.push_back({0, PROGRAM_CHANGE, 0, 0, 0});
  expected.push_back({0, PROGRAM_CHANGE, 24, 0, 3});
  // 300 does not fit in a byte: 300 - 256 = 44.
  expected.push_back({0, PROGRAM_CHANGE, 44, 0, 12});
  // Velocity 261 is cut in the same way: 261 - 256 = 5.
  expected.push_back(On(0, 0, 64, 5));
  // The first note lasts one tick, 142 ms. The other starts at tick 4, 4 * 142 = 568, and ends at
  // tick 4 + 2, 6 * 142 = 852.
  expected.push_back(Off(142, 0, 64));
  expected.push_back(On(568, 3, 60, 100));
  expected.push_back(Off(852, 3, 60));
  EXPECT_EQ(BuildEvents(song), expected);
}

// The release must carry the clamped key too, otherwise it would name another key than the one
// struck and the note would hang.
TEST(EventList, PitchesAreClampedToTheMidiRangeInBothEvents) {
  EXPECT_EQ(NoteEvents({{0, -3, 90, 0, 1}}), (std::vector{On(0, 0, 0, 90), Off(142, 0, 0)}));
  EXPECT_EQ(NoteEvents({{0, 140, 90, 0, 1}}), (std::vector{On(0, 0, 127, 90), Off(142, 0, 127)}));
}

// Sorting by time and putting every note-off first would release a zero-length note before it is
// struck. These cases fix the finer order: at one instant, first the releases of notes begun
// earlier, then the note-ons, each zero-length note keeping its release right behind its own
// note-on.
TEST(EventOrdering, ReleasesOfSoundingNotesGoFirstAtEachInstant) {
  struct Case {
    const char* what;
    std::vector<Note> notes;
    std::vector<MidiEvent> events;
  };
  const Case cases[] = {
      {"a key that ends where it starts again is released first",
       {{0, 60, 90, 0, 4}, {0, 60, 80, 4, 4}},
       {On(0, 0, 60, 90), Off(568, 0, 60), On(568, 0, 60, 80), Off(1136, 0, 60)}},
      {"a zero-length note is struck, then released",
       {{0, 60, 90, 2, 0}},
       {On(284, 0, 60, 90), Off(284, 0, 60)}},
      {"a zero-length note right after a note of the same key: on, off, on, off",
       {{0, 60, 90, 0, 2}, {0, 60, 80, 2, 0}},
       {On(0, 0, 60, 90), Off(284, 0, 60), On(284, 0, 60, 80), Off(284, 0, 60)}},
      {"the same, with the zero-length note built first",
       {{0, 60, 80, 2, 0}, {0, 60, 90, 0, 2}},
       {On(0, 0, 60, 90), Off(284, 0, 60), On(284, 0, 60, 80), Off(284, 0, 60)}},
      {"two zero-length notes of one instant: each released right after it is struck",
       {{0, 60, 90, 3, 0}, {1, 64, 70, 3, 0}, {0, 62, 50, 0, 3}},
       {On(0, 0, 62, 50), Off(426, 0, 62), On(426, 0, 60, 90), Off(426, 0, 60), On(426, 1, 64, 70),
        Off(426, 1, 64)}},
      {"a zero-length note at time 0 follows the set-up like any note-on",
       {{0, 60, 90, 0, 0}},
       {On(0, 0, 60, 90), Off(0, 0, 60)}},
      {"velocity 0 still ranks as a note-on",
       {{1, 62, 0, 1, 1}, {0, 60, 90, 0, 1}},
       {On(0, 0, 60, 90), Off(142, 0, 60), On(142, 1, 62, 0), Off(284, 1, 62)}},
      {"same-instant note-ons keep the order of the notes",
       {{4, 70, 60, 0, 2}, {2, 40, 75, 0, 1}, {9, 36, 40, 0, 2}},
       {On(0, 4, 70, 60), On(0, 2, 40, 75), On(0, 9, 36, 40), Off(142, 2, 40), Off(284, 4, 70),
        Off(284, 9, 36)}},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one failing case does not hide those after it; the text tells
    // which one failed.
    EXPECT_EQ(NoteEvents(c.notes), c.events) << c.what;
  }
}

// 15,123,124 * 142 = 2,147,483,608, which is 39 below the int32_t maximum; one more tick would
// pass it. The duration is the maximum itself, so start plus duration overflows 32 bits already as
// ticks, and the release must land on the maximum.
TEST(EventList, TicksBeyondTheClockSaturateInsteadOfOverflowing) {
  const int32_t max = std::numeric_limits<int32_t>::max();
  // Tick 15,123,124 is the last whose time still fits.
  EXPECT_EQ(NoteEvents({{0, 60, 90, 15'123'124, max}}),
            (std::vector{On(2'147'483'608, 0, 60, 90), Off(max, 0, 60)}));
}

TEST(BuiltInEventList, IsCompleteOrderedAndSetsUpEachChannelBeforeItPlays) {
  const Song song = BuildFullOrchestra();
  const std::vector<MidiEvent> events = BuildEvents(song);
  // Sixteen volumes, one program change for each entry in programs, and two events for each note.
  // ASSERT stops here because the loop below means little on an incomplete list.
  ASSERT_EQ(events.size(), 16 + song.programs.size() + 2 * song.notes.size());
  EXPECT_EQ(events.front().time, 0);

  std::map<int32_t, int> onsPerChannel;
  std::map<int32_t, bool> programSet;
  for (size_t i = 0; i < events.size(); ++i) {
    const MidiEvent& event = events[i];
    if (i > 0) {
      const MidiEvent& previous = events[i - 1];
      ASSERT_LE(previous.time, event.time) << "event " << i;
      if (previous.time == event.time) {
        // Stricter than the general order: a zero-length note would fail here, since its release
        // follows its own note-on at the same instant. The built-in song must therefore have none.
        ASSERT_FALSE(previous.status != NOTE_OFF && event.status == NOTE_OFF)
            << "note-off after another event at " << event.time << " ms";
      }
    }
    if (event.status == PROGRAM_CHANGE) {
      programSet[event.channel] = true;
    }
    if (event.status == NOTE_ON) {
      ++onsPerChannel[event.channel];
      // The drums have no instrument to wait for.
      if (event.channel != 9) {
        // Looking up a channel not yet seen inserts false, so a missing program fails just as a
        // late one does.
        ASSERT_TRUE(programSet[event.channel]) << "note-on before program on " << event.channel;
      }
    }
  }
  std::map<int32_t, int> notesPerChannel;
  for (const Note& note : song.notes) {
    ++notesPerChannel[note.channel];
  }
  // Comparing the maps catches a channel that is missing or extra as well as a wrong count.
  EXPECT_EQ(onsPerChannel, notesPerChannel);
}

// Program changes, controllers and note-offs do not make a channel sound, so 2, 5 and 3 are left
// out; channel 9 is struck twice but appears once.
TEST(SoundingChannels, AreTheChannelsWithANoteOn) {
  const std::vector<MidiEvent> events = {
      {0, PROGRAM_CHANGE, 40, 0, 2},
      {0, CONTROL_CHANGE, CHANNEL_VOLUME, 100, 5},
      On(0, 9, 36, 90),
      Off(10, 3, 60),
      On(20, 14, 60, 0),  // a note-on all the same
      On(30, 9, 42, 90),
  };
  EXPECT_EQ(SoundingChannels(events), (std::set<int32_t>{9, 14}));
}

TEST(MidiMessages, ANoteOnOfVelocityZeroReleasesItsKey) {
  const struct {
    uint8_t kind;
    uint8_t data2;
    bool strikes;
    bool releases;
  } cases[] = {
      {NOTE_ON, 1, true, false},         {NOTE_ON, 127, true, false},
      {NOTE_ON, 0, false, true},         {NOTE_OFF, 0, false, true},
      {NOTE_OFF, 64, false, true},       {CONTROL_CHANGE, 0, false, false},
      {PROGRAM_CHANGE, 0, false, false},
  };
  for (const auto& c : cases) {
    // The bytes are widened to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(StrikesKey(c.kind, c.data2), c.strikes) << int{c.kind} << " " << int{c.data2};
    EXPECT_EQ(ReleasesKey(c.kind, c.data2), c.releases) << int{c.kind} << " " << int{c.data2};
  }
}

}  // namespace
