// Any tune through the arranger and the sequencer. Every input is some tune: each step's fields
// are read from the bytes, mostly in the range a tune uses, sometimes as any 32-bit value, so
// that rests, odd pitches, zero and negative durations and tunes too long for the clock all
// occur; no input is passed over. What must hold for every tune is checked on the song and on its
// event list.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "arranger/arranger.h"
#include "arranger/midi.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/tune_input.h"
#include "sequencer/sequencer.h"

namespace {

constexpr int32_t KEYS = 128;
constexpr int64_t LARGEST_TIME = std::numeric_limits<int32_t>::max();

// Whether the arrangement must refuse the tune: a step that runs backwards, or bars (where the
// drums play to the end of the last one) that reach past the millisecond clock.
bool MustBeRefused(const std::vector<TuneStep>& tune) {
  int64_t ticks = 0;
  for (const TuneStep& step : tune) {
    if (step.duration < 0) {
      return true;
    }
    ticks += step.duration;
  }
  const int64_t barsEnd = (ticks + TICKS_PER_BAR - 1) / TICKS_PER_BAR * TICKS_PER_BAR;
  return barsEnd * MS_PER_TICK > LARGEST_TIME;
}

void CheckSong(const Song& song) {
  for (const auto& [channel, program] : song.programs) {
    Require(channel >= 0 && channel < CHANNEL_COUNT, "an instrument on a channel outside 0..15");
    Require(program >= 0 && program <= 127, "a program outside 0..127");
  }
  for (const Note& note : song.notes) {
    Require(note.channel >= 0 && note.channel < CHANNEL_COUNT, "a note on a channel outside 0..15");
    // Pitches may lie outside the MIDI keys (the piano plays the tune's own numbers); the
    // events carry them clamped.
    Require(note.velocity >= 0 && note.velocity <= 127, "a velocity outside 0..127");
    Require(note.start >= 0 && note.duration >= 0, "a note that starts early or runs backwards");
    Require((int64_t{note.start} + note.duration) * MS_PER_TICK <= LARGEST_TIME,
            "a note that ends past the millisecond clock");
  }
}

int32_t ChannelOf(Layer layer) {
  switch (layer) {
    case Layer::PianoMelody:
    case Layer::PianoHarmony:
    case Layer::PianoBass:
      return CH_PIANO;
    case Layer::StringChords:
      return CH_STRINGS;
    case Layer::Bass:
      return CH_BASS;
    case Layer::GuitarArpeggio:
      return CH_GUITAR;
    case Layer::FluteDoubling:
      return CH_FLUTE;
    case Layer::ViolinAccents:
      return CH_VIOLIN;
    case Layer::Vibraphone:
      return CH_VIBRAPHONE;
    case Layer::Drums:
      return DRUM_CHANNEL;
  }
  FuzzFailure("a layer with no channel");
}

bool IsPianoVoice(Layer layer) {
  return layer <= Layer::PianoBass;
}

// The piano's voices, note by note, as the tune's steps have them.
std::vector<Layer> PianoVoices(const std::vector<TuneStep>& tune) {
  std::vector<Layer> voices;
  for (const TuneStep& step : tune) {
    for (const auto& [pitch, voice] :
         {std::pair{step.melody, Layer::PianoMelody}, std::pair{step.harmony, Layer::PianoHarmony},
          std::pair{step.bass, Layer::PianoBass}}) {
      if (pitch > 0) {
        voices.push_back(voice);
      }
    }
  }
  return voices;
}

// What the arrangement says about its song: a layer for every note, on that layer's channel, the
// piano's voices step by step and then the other layers one after another; a chord for each bar
// the harmony grid gives a value, on the tone a semitone below it; and every note of a chord
// layer a tone of its bar's chord (the vibraphone's an octave up).
void CheckArrangement(const Arrangement& arrangement, const std::vector<TuneStep>& tune) {
  const std::vector<Note>& notes = arrangement.song.notes;
  const std::vector<Layer>& layers = arrangement.layers;
  Require(layers.size() == notes.size(), "not one layer for each note");

  const std::vector<int32_t> grid = BarHarmony(tune);
  Require(arrangement.chords.size() == grid.size(), "not one chord entry for each bar");
  for (size_t bar = 0; bar < grid.size(); ++bar) {
    const std::optional<BarChord>& chord = arrangement.chords[bar];
    Require(chord.has_value() == (grid[bar] >= 1), "a chord where the grid has none, or none");
    Require(!chord || chord->root == grid[bar] - 1, "a chord not a semitone below its value");
  }

  const std::vector<Layer> voices = PianoVoices(tune);
  Require(
      voices.size() <= layers.size() && std::equal(voices.begin(), voices.end(), layers.begin()),
      "the piano's voices are not the tune's");
  for (size_t i = 0; i < notes.size(); ++i) {
    const Layer layer = layers[i];
    Require(notes[i].channel == ChannelOf(layer), "a note off its layer's channel");
    Require(i < voices.size() || (!IsPianoVoice(layer) && (i == 0 || layers[i - 1] <= layer)),
            "the layers out of the arrangement's order");
    if (PlaysTheBarChord(layer)) {
      const size_t bar = static_cast<size_t>(notes[i].start / TICKS_PER_BAR);
      Require(bar < arrangement.chords.size() && arrangement.chords[bar].has_value(),
              "a chord layer's note in a bar without a chord");
      const std::array<int64_t, 3>& tones = arrangement.chords[bar]->tones;
      const int64_t tone = notes[i].pitch - (layer == Layer::Vibraphone ? 12 : 0);
      Require(std::find(tones.begin(), tones.end(), tone) != tones.end(),
              "a chord layer's note that is no tone of its bar's chord");
    }
  }
}

void CheckEvents(const Song& song, const std::vector<MidiEvent>& events) {
  Require(events.size() == CHANNEL_COUNT + song.programs.size() + 2 * song.notes.size(),
          "not one event per set-up message and two per note");

  size_t zeroLengthNotes = 0;
  for (const Note& note : song.notes) {
    zeroLengthNotes += note.duration == 0;
  }

  // Flat tables rather than maps: a tune just inside the clock gives some fifteen million events.
  std::vector<int64_t> held(CHANNEL_COUNT * KEYS, 0);  // by channel and key
  std::array<bool, CHANNEL_COUNT> programSent{};
  std::array<bool, CHANNEL_COUNT> played{};
  size_t offsAfterOtherEvents = 0;
  bool instantHadOtherEvents = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const MidiEvent& event = events[i];
    Require(event.channel >= 0 && event.channel < CHANNEL_COUNT, "an event outside channels 0..15");
    Require(event.data1 <= 127 && event.data2 <= 127, "a data byte above 127");
    Require(event.time >= 0, "an event before the song starts");
    if (i > 0) {
      Require(events[i - 1].time <= event.time, "events out of time order");
      if (events[i - 1].time != event.time) {
        instantHadOtherEvents = false;
      }
    }
    const size_t key = static_cast<size_t>(event.channel) * KEYS + event.data1;
    const size_t channel = static_cast<size_t>(event.channel);
    switch (event.status) {
      case NOTE_ON:
        Require(event.channel == DRUM_CHANNEL || song.programs.count(event.channel) == 1,
                "a note-on on a channel without an instrument");
        Require(event.channel == DRUM_CHANNEL || programSent[channel],
                "a note-on before its channel's program change");
        played[channel] = true;
        ++held[key];
        break;
      case NOTE_OFF:
        Require(held[key] > 0, "a note-off with no note-on before it");
        --held[key];
        if (instantHadOtherEvents) {
          // Only the release of a note that ends as it starts comes late in its instant, and
          // then right after its own note-on.
          ++offsAfterOtherEvents;
          Require(i > 0 && events[i - 1].status == NOTE_ON &&
                      events[i - 1].channel == event.channel && events[i - 1].data1 == event.data1,
                  "a late note-off that does not follow the note-on of its key");
        }
        break;
      case PROGRAM_CHANGE:
        Require(!played[channel], "a program change after its channel played");
        programSent[channel] = true;
        break;
      case CONTROL_CHANGE:
        break;
      default:
        FuzzFailure("an unknown message kind");
    }
    instantHadOtherEvents = instantHadOtherEvents || event.status != NOTE_OFF;
  }
  Require(offsAfterOtherEvents == zeroLengthNotes,
          "at an instant a note-off of a note with length after another event");
  for (const int64_t count : held) {
    Require(count == 0, "a key left held at the end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const std::vector<TuneStep> tune = TuneFrom(data);
  const bool refuse = MustBeRefused(tune);
  Arrangement arrangement;
  try {
    arrangement = ArrangeFullOrchestra(tune);
  } catch (const std::invalid_argument&) {
    Require(refuse, "a tune refused that fits");
    return 0;
  }
  Require(!refuse, "a tune accepted that cannot fit");
  Require(arrangement.song == BuildFullOrchestra(tune),
          "the arrangement's song is not BuildFullOrchestra's");
  CheckArrangement(arrangement, tune);
  CheckSong(arrangement.song);
  CheckEvents(arrangement.song, BuildEvents(arrangement.song));
  return 0;
}
