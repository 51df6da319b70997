#include "playback/player.h"

#include <cstdint>

#include "platform/windows_midi.h"
#include "playback/midi_port.h"

void PlayEvents(const std::vector<MidiEvent>& events) {
  int32_t previousTime = 0;
  for (const MidiEvent& event : events) {
    // Widened so that times far apart give their true gap instead of overflowing.
    const int64_t wait = int64_t{event.time} - previousTime;
    if (wait > 0) {
      Sleep(static_cast<DWORD>(wait));
    }
    previousTime = event.time;
    SendShortMessage(PackShortMessage(event));
  }
}

void PlaySong(const Song& song) {
  PlayEvents(BuildEvents(song));
}
