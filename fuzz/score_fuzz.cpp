// Any tune the arranger accepts, through the score model and both of its writers. The tune is
// read from the bytes as the tune target reads it (so its seeds serve here too). What must hold
// for every score: each voice of each measure adds up to one bar of written values, every tie
// is answered by the same key in the same voice right after it, every written pitch spells the
// key it sounds, and the score, its ties joined, plays the song's notes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "arranger/arranger.h"
#include "arranger/midi.h"
#include "export/score/lilypond.h"
#include "export/score/musicxml.h"
#include "export/score/score.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/tune_input.h"

namespace {

// Longer tunes only repeat what shorter ones show, at the cost of the search's time.
constexpr int64_t LONGEST_TUNE = 1 << 14;

bool TooLong(const std::vector<TuneStep>& tune) {
  int64_t ticks = 0;
  for (const TuneStep& step : tune) {
    ticks += step.duration < 0 ? 0 : step.duration;
  }
  return ticks > LONGEST_TUNE;
}

void CheckMeasures(const Score& score) {
  for (const ScorePart& part : score.parts) {
    Require(!part.measures.empty(), "a part without measures");
    for (const ScoreMeasure& measure : part.measures) {
      Require(measure.staves.size() == part.staves.size(), "a measure without all its staves");
      for (size_t s = 0; s < measure.staves.size(); ++s) {
        const StaffMeasure& staff = measure.staves[s];
        Require(!staff.voices.empty(), "a staff measure without its first voice");
        Require(staff.voices.size() <= static_cast<size_t>(part.staves[s].voiceCount),
                "more voices in a measure than the staff has");
        for (const ScoreVoice& voice : staff.voices) {
          int32_t at = 0;
          for (const ScoreEvent& event : voice.events) {
            Require(event.start == at, "an event that does not follow the one before it");
            Require(ValueOf(event.ticks).has_value(), "a length with no written value");
            at += event.ticks;
          }
          Require(at == TICKS_PER_BAR, "a voice whose measure does not add up to a bar");
        }
      }
    }
  }
}

void CheckTiesAndPitches(const ScorePart& part) {
  // Keys each voice's last event ties on into its next one.
  std::map<int32_t, std::multiset<int32_t>> tiedOn;
  for (const ScoreMeasure& measure : part.measures) {
    for (const StaffMeasure& staff : measure.staves) {
      for (const ScoreVoice& voice : staff.voices) {
        for (const ScoreEvent& event : voice.events) {
          std::multiset<int32_t>& pending = tiedOn[voice.number];
          std::multiset<int32_t> answered;
          std::multiset<int32_t> next;
          for (const ScoreNote& note : event.notes) {
            if (part.drums.empty()) {
              Require(note.written.alter >= -2 && note.written.alter <= 2,
                      "an alteration beyond a double sharp or flat");
              Require(KeyOf(note.written) == note.key,
                      "a written pitch that does not spell the key it sounds");
            }
            if (note.tieFromPrevious) {
              answered.insert(note.key);
            }
            if (note.tieToNext) {
              next.insert(note.key);
            }
          }
          Require(answered == pending, "a tie that does not pair with the note after it");
          pending = next;
        }
      }
    }
  }
  for (const auto& [voice, pending] : tiedOn) {
    Require(pending.empty(), "a tie into nothing at the end");
  }
}

// The song's notes as a score plays them: the keys the events carry (clamped into the MIDI
// range), notes of no length left out, a unison of one channel once, drums by key and start.
using Sounding = std::tuple<int32_t, int32_t, int32_t, int64_t>;

std::set<Sounding> SongSounds(const Song& song) {
  std::set<Sounding> sounds;
  for (const Note& note : song.notes) {
    if (note.duration > 0) {
      const int32_t key = note.pitch < 0 ? 0 : note.pitch > 127 ? 127 : note.pitch;
      sounds.insert(
          {note.channel, key, note.start, note.channel == DRUM_CHANNEL ? 0 : note.duration});
    }
  }
  return sounds;
}

std::set<Sounding> ScoreSounds(const Score& score) {
  std::set<Sounding> sounds;
  for (const Note& note : PlayedNotes(score)) {
    sounds.insert(
        {note.channel, note.pitch, note.start, note.channel == DRUM_CHANNEL ? 0 : note.duration});
  }
  return sounds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  FuzzedDataProvider data(bytes, size);
  const std::vector<TuneStep> tune = TuneFrom(data);
  if (TooLong(tune)) {
    return 0;
  }
  Arrangement arrangement;
  try {
    arrangement = ArrangeFullOrchestra(tune);
  } catch (const std::invalid_argument&) {
    return 0;  // a tune the arranger refuses has no score
  }
  const Song& song = arrangement.song;
  const Score score = BuildScore(arrangement);
  CheckMeasures(score);
  for (const ScorePart& part : score.parts) {
    CheckTiesAndPitches(part);
  }
  Require(ScoreSounds(score) == SongSounds(song), "the score does not play the song's notes");
  Require(!BuildMusicXml(score).empty(), "no MusicXML");
  Require(!BuildLilyPond(score).empty(), "no LilyPond input");
  return 0;
}
