#include "sequencer/sequencer.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

uint8_t ClampedKey(int32_t pitch) {
  return static_cast<uint8_t>(std::clamp(pitch, 0, 127));
}

// Where an event stands among those of its instant. The release of a note that has sounded goes
// first, so a key that ends and restarts on the same tick is let go before it is struck again.
// Everything else keeps its building order; there the release of a note that ends as it starts
// follows its own note-on, since sent before it, it would leave the key held.
enum class Place : uint8_t { RELEASE, IN_BUILDING_ORDER };

struct PlacedEvent {
  MidiEvent event;
  Place place;
};

bool PlaysEarlier(const PlacedEvent& a, const PlacedEvent& b) {
  if (a.event.time != b.event.time) {
    return a.event.time < b.event.time;
  }
  return a.place == Place::RELEASE && b.place != Place::RELEASE;
}

}  // namespace

int32_t TickToMs(int64_t tick) {
  const int64_t ms = tick * MS_PER_TICK;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::set<int32_t> SoundingChannels(const std::vector<MidiEvent>& events) {
  std::set<int32_t> channels;
  for (const MidiEvent& event : events) {
    if (event.status == NOTE_ON) {
      channels.insert(event.channel);
    }
  }
  return channels;
}

std::vector<MidiEvent> BuildEvents(const Song& song) {
  std::vector<PlacedEvent> placed;
  placed.reserve(CHANNEL_COUNT + song.programs.size() + 2 * song.notes.size());

  for (int32_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
    placed.push_back({{0, CONTROL_CHANGE, CHANNEL_VOLUME, 127, channel}, Place::IN_BUILDING_ORDER});
  }
  for (const auto& [channel, program] : song.programs) {
    placed.push_back(
        {{0, PROGRAM_CHANGE, static_cast<uint8_t>(program), 0, channel}, Place::IN_BUILDING_ORDER});
  }
  for (const Note& note : song.notes) {
    const uint8_t key = ClampedKey(note.pitch);
    const int32_t onTime = TickToMs(note.start);
    const int32_t offTime = TickToMs(int64_t{note.start} + note.duration);
    placed.push_back({{onTime, NOTE_ON, key, static_cast<uint8_t>(note.velocity), note.channel},
                      Place::IN_BUILDING_ORDER});
    placed.push_back({{offTime, NOTE_OFF, key, 0, note.channel},
                      offTime == onTime ? Place::IN_BUILDING_ORDER : Place::RELEASE});
  }

  // Stable, so that within an instant the building order holds: the set-up messages before the
  // first notes, same-instant notes in the order the arrangement gave them, and the release of a
  // note that ends as it starts right after its note-on.
  std::stable_sort(placed.begin(), placed.end(), PlaysEarlier);

  std::vector<MidiEvent> events;
  events.reserve(placed.size());
  for (const PlacedEvent& p : placed) {
    events.push_back(p.event);
  }
  return events;
}
