/*
 * Holds the song's event list and renders messages offline, running the synthesizer in blocks
 * between them so that each one takes effect at its own frame.
 */
#include "tests/support/song_render.h"

#include <algorithm>

#include "arranger/arranger.h"
#include "synth/synth.h"

const std::vector<MidiEvent>& SongEvents() {
  static const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  return events;
}

std::size_t SetUpLength() {
  const std::vector<MidiEvent>& events = SongEvents();
  // With no event of status 0x90 this is the whole count.
  return static_cast<std::size_t>(
      std::find_if(events.begin(), events.end(),
                   [](const MidiEvent& e) { return e.status == 0x90; }) -
      events.begin());
}

std::vector<float> Render(fluid_synth_t* synth, const std::vector<FramedMessage>& messages,
                          std::size_t frames) {
  fluid_synth_set_gain(synth, static_cast<float>(MASTERED_GAIN));
  std::vector<float> samples(2 * frames);
  std::size_t done = 0;
  const auto renderUntil = [&](std::size_t frame) {
    const std::size_t end = std::min(frame, frames);
    while (done < end) {
      const int count = static_cast<int>(std::min<std::size_t>(1024, end - done));
      float* block = samples.data() + 2 * done;
      // Both channels write into one block, from offsets 0 and 1 with a stride of 2, which
      // interleaves them.
      fluid_synth_write_float(synth, count, block, 0, 2, block, 1, 2);
      done += static_cast<std::size_t>(count);
    }
  };
  for (const FramedMessage& message : messages) {
    if (message.frame >= frames) {
      break;
    }
    // The sound before this frame must exist before the message changes the synthesizer; further
    // messages at the same frame render nothing in between.
    renderUntil(message.frame);
    ApplyChannelMessage(synth, message.status, message.channel, message.data1, message.data2);
  }
  renderUntil(frames);
  return samples;
}
