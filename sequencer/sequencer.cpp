#include "sequencer/sequencer.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

constexpr uint8_t CHANNEL_VOLUME = 7;
constexpr int32_t MIDI_CHANNELS = 16;

// Ticks to milliseconds. Saturates rather than overflows for a song longer than the clock can
// hold (about 24 days); no arranged tune comes near that.
int32_t TickToMs(int64_t tick) {
  const int64_t ms = tick * MS_PER_TICK;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

uint8_t ClampedKey(int32_t pitch) {
  return static_cast<uint8_t>(std::clamp(pitch, 0, 127));
}

// At one instant every note-off goes first, so a key that ends and restarts on the same tick is
// released before it is struck again. Nothing else is ordered within an instant.
bool PlaysEarlier(const MidiEvent& a, const MidiEvent& b) {
  if (a.time != b.time) {
    return a.time < b.time;
  }
  return a.status == NOTE_OFF && b.status != NOTE_OFF;
}

}  // namespace

std::vector<MidiEvent> BuildEvents(const Song& song) {
  std::vector<MidiEvent> events;
  events.reserve(MIDI_CHANNELS + song.programs.size() + 2 * song.notes.size());

  for (int32_t channel = 0; channel < MIDI_CHANNELS; ++channel) {
    events.push_back({0, CONTROL_CHANGE, CHANNEL_VOLUME, 127, channel});
  }
  for (const auto& [channel, program] : song.programs) {
    events.push_back({0, PROGRAM_CHANGE, static_cast<uint8_t>(program), 0, channel});
  }
  for (const Note& note : song.notes) {
    const uint8_t key = ClampedKey(note.pitch);
    events.push_back(
        {TickToMs(note.start), NOTE_ON, key, static_cast<uint8_t>(note.velocity), note.channel});
    events.push_back(
        {TickToMs(int64_t{note.start} + note.duration), NOTE_OFF, key, 0, note.channel});
  }

  // Stable, so that within an instant the building order holds: the set-up messages before the
  // first notes, and same-instant notes in the order the arrangement gave them.
  std::stable_sort(events.begin(), events.end(), PlaysEarlier);
  return events;
}
