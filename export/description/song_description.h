#pragma once

// The exporter's one description of the ensemble and the song, which every writer reads: the MIDI
// file, the piano roll, the page, and the score's MusicXML and LilyPond. Each fact is here once.
// What the arranger decides (the channels, their programs, the drum keys) and the sequencer's
// timing are not repeated: they are read from arranger/ and sequencer/.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arranger/midi.h"
#include "arranger/song.h"

// A written pitch: letter, alteration in semitones (-2..2) and octave, octave 4 being the one
// that starts at middle C.
struct Pitch {
  char step;  // 'A'..'G'
  int32_t alter;
  int32_t octave;

  friend bool operator==(const Pitch&, const Pitch&) = default;
};

enum class Clef { Treble, TrebleOctaveDown, Bass, Percussion };

enum class Notehead { Normal, Cross };

// One instrument of the ensemble, as the score prints it and the page's mixer shows it.
struct EnsemblePart {
  int32_t channel;                 // 0-based
  std::optional<int32_t> program;  // 0-based General MIDI program, the arranger's; none for drums
  std::string_view name;
  std::string_view abbreviation;  // the score's name for the part on its later systems
  std::vector<Clef> clefs;        // one staff each, top to bottom
  bool chordSymbols;              // the bar's chord symbols are printed over this part
};

// The ensemble in score order: woodwind, strings and mallets over the piano, the guitar, the
// string section and the bass, the drums last.
const std::vector<EnsemblePart>& EnsembleParts();

// The part that plays on `channel`, or nothing for a channel the ensemble leaves unused.
const EnsemblePart* EnsemblePartOn(int32_t channel);

// One percussion sound of the drum set.
struct DrumSound {
  std::string name;
  int32_t key;  // General MIDI percussion key
  Pitch place;  // where it sits on the percussion staff
  Notehead head;
};

// The drum set as drummers read it: the bass drum in the bottom space, the snare in the third, the
// closed hi-hat with a cross above the top line. The hands (hi-hat and snare) are written stems up,
// the feet stems down.
struct KitDrum {
  DrumSound sound;
  bool feet;
};
const std::vector<KitDrum>& DrumKit();

// The colour of a channel's notes in the roll, and of its row in the page's mixer.
const char* ChannelColour(int32_t channel);

// A key as the files name and sign it.
struct MusicalKey {
  std::string_view name;  // as the heading names it
  Pitch tonic;            // its octave means nothing
  int32_t fifths;         // sharps in the key signature, or flats when negative
  bool major;
};

struct SongFacts {
  std::string_view title;
  MusicalKey key;
  int32_t beatsPerBar;
  int32_t beatType;  // the note value of a beat: 4 for a quarter
};

// A tick is a sixteenth note, so a beat of TICKS_PER_BEAT ticks is this note value.
inline constexpr int32_t SIXTEENTHS_PER_WHOLE_NOTE = 16;

// The tune is written in B major's scale degrees; the arrangement keeps its key.
inline constexpr SongFacts SONG{
    "Velmora",
    {"B major", {'B', 0, 3}, 5, true},
    BEATS_PER_BAR,
    SIXTEENTHS_PER_WHOLE_NOTE / TICKS_PER_BEAT,
};

// The song's one tempo, from the sequencer's time for a tick.
inline constexpr int32_t MS_PER_BEAT = TICKS_PER_BEAT * MS_PER_TICK;
inline constexpr double BEATS_PER_MINUTE = 60000.0 / MS_PER_BEAT;

// The tempo as a metronome mark prints it: the exact tempo rounded to whole beats a minute.
int32_t MetronomeMark();

// The time signature as text: "4/4".
std::string TimeSignatureText();
