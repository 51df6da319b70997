/*
 * Turns General MIDI numbers into instrument names, and works out which name each sounding channel
 * of an event list or a song should carry. Two constant tables answer the number lookups, with a
 * numbered fallback for values outside them. The channel functions build on those lookups but take
 * the drum channel's name from the ensemble description. The score-order list starts from the
 * song's channel names and replaces those of ensemble channels with the ensemble's own. Nothing
 * here keeps state between calls.
 */
#include "export/song/instruments.h"

#include <array>
#include <set>

#include "export/description/song_description.h"

namespace {

// Indexed directly by the 0-based program number, so the order is the data. An entry left out
// would shift the later names and leave a null pointer at the end, which std::string cannot be
// built from.
constexpr std::array<const char*, 128> PROGRAM_NAMES = {
    "Acoustic Grand Piano",
    "Bright Acoustic Piano",
    "Electric Grand Piano",
    "Honky-tonk Piano",
    "Electric Piano 1",
    "Electric Piano 2",
    "Harpsichord",
    "Clavinet",
    "Celesta",
    "Glockenspiel",
    "Music Box",
    "Vibraphone",
    "Marimba",
    "Xylophone",
    "Tubular Bells",
    "Dulcimer",
    "Drawbar Organ",
    "Percussive Organ",
    "Rock Organ",
    "Church Organ",
    "Reed Organ",
    "Accordion",
    "Harmonica",
    "Tango Accordion",
    "Acoustic Guitar (nylon)",
    "Acoustic Guitar (steel)",
    "Electric Guitar (jazz)",
    "Electric Guitar (clean)",
    "Electric Guitar (muted)",
    "Overdriven Guitar",
    "Distortion Guitar",
    "Guitar Harmonics",
    "Acoustic Bass",
    "Electric Bass (finger)",
    "Electric Bass (pick)",
    "Fretless Bass",
    "Slap Bass 1",
    "Slap Bass 2",
    "Synth Bass 1",
    "Synth Bass 2",
    "Violin",
    "Viola",
    "Cello",
    "Contrabass",
    "Tremolo Strings",
    "Pizzicato Strings",
    "Orchestral Harp",
    "Timpani",
    "String Ensemble 1",
    "String Ensemble 2",
    "Synth Strings 1",
    "Synth Strings 2",
    "Choir Aahs",
    "Voice Oohs",
    "Synth Voice",
    "Orchestra Hit",
    "Trumpet",
    "Trombone",
    "Tuba",
    "Muted Trumpet",
    "French Horn",
    "Brass Section",
    "Synth Brass 1",
    "Synth Brass 2",
    "Soprano Sax",
    "Alto Sax",
    "Tenor Sax",
    "Baritone Sax",
    "Oboe",
    "English Horn",
    "Bassoon",
    "Clarinet",
    "Piccolo",
    "Flute",
    "Recorder",
    "Pan Flute",
    "Blown Bottle",
    "Shakuhachi",
    "Whistle",
    "Ocarina",
    "Lead 1 (square)",
    "Lead 2 (sawtooth)",
    "Lead 3 (calliope)",
    "Lead 4 (chiff)",
    "Lead 5 (charang)",
    "Lead 6 (voice)",
    "Lead 7 (fifths)",
    "Lead 8 (bass + lead)",
    "Pad 1 (new age)",
    "Pad 2 (warm)",
    "Pad 3 (polysynth)",
    "Pad 4 (choir)",
    "Pad 5 (bowed)",
    "Pad 6 (metallic)",
    "Pad 7 (halo)",
    "Pad 8 (sweep)",
    "FX 1 (rain)",
    "FX 2 (soundtrack)",
    "FX 3 (crystal)",
    "FX 4 (atmosphere)",
    "FX 5 (brightness)",
    "FX 6 (goblins)",
    "FX 7 (echoes)",
    "FX 8 (sci-fi)",
    "Sitar",
    "Banjo",
    "Shamisen",
    "Koto",
    "Kalimba",
    "Bagpipe",
    "Fiddle",
    "Shanai",
    "Tinkle Bell",
    "Agogo",
    "Steel Drums",
    "Woodblock",
    "Taiko Drum",
    "Melodic Tom",
    "Synth Drum",
    "Reverse Cymbal",
    "Guitar Fret Noise",
    "Breath Noise",
    "Seashore",
    "Bird Tweet",
    "Telephone Ring",
    "Helicopter",
    "Applause",
    "Gunshot",
};

// Key of the first entry in DRUM_NAMES; with 47 names the table covers keys 35 to 81.
constexpr int32_t FIRST_DRUM_KEY = 35;
// Entry i names key 35 + i: key 38 gives index 3, "Acoustic Snare".
constexpr std::array<const char*, 47> DRUM_NAMES = {
    "Acoustic Bass Drum",
    "Bass Drum 1",
    "Side Stick",
    "Acoustic Snare",
    "Hand Clap",
    "Electric Snare",
    "Low Floor Tom",
    "Closed Hi-Hat",
    "High Floor Tom",
    "Pedal Hi-Hat",
    "Low Tom",
    "Open Hi-Hat",
    "Low-Mid Tom",
    "Hi-Mid Tom",
    "Crash Cymbal 1",
    "High Tom",
    "Ride Cymbal 1",
    "Chinese Cymbal",
    "Ride Bell",
    "Tambourine",
    "Splash Cymbal",
    "Cowbell",
    "Crash Cymbal 2",
    "Vibraslap",
    "Ride Cymbal 2",
    "Hi Bongo",
    "Low Bongo",
    "Mute Hi Conga",
    "Open Hi Conga",
    "Low Conga",
    "High Timbale",
    "Low Timbale",
    "High Agogo",
    "Low Agogo",
    "Cabasa",
    "Maracas",
    "Short Whistle",
    "Long Whistle",
    "Short Guiro",
    "Long Guiro",
    "Claves",
    "Hi Wood Block",
    "Low Wood Block",
    "Mute Cuica",
    "Open Cuica",
    "Mute Triangle",
    "Open Triangle",
};

}  // namespace

std::string GeneralMidiProgramName(int32_t program) {
  // The range check must precede the cast to size_t, which would turn a negative program into a
  // huge index.
  if (program < 0 || program >= static_cast<int32_t>(PROGRAM_NAMES.size())) {
    return "Program " + std::to_string(program);
  }
  return PROGRAM_NAMES[static_cast<size_t>(program)];
}

std::string GeneralMidiDrumName(int32_t key) {
  // Subtracting in 64 bits keeps a key near the lowest int32_t from overflowing; it simply gives a
  // negative index and takes the fallback.
  const int64_t index = int64_t{key} - FIRST_DRUM_KEY;
  if (index < 0 || index >= static_cast<int64_t>(DRUM_NAMES.size())) {
    return "Key " + std::to_string(key);
  }
  return DRUM_NAMES[static_cast<size_t>(index)];
}

std::string DrumPartName() {
  // The ensemble must have a part on DRUM_CHANNEL, because the lookup's result is dereferenced
  // directly.
  return std::string(EnsemblePartOn(DRUM_CHANNEL)->name);
}

// Programs are gathered in a first pass, so a program change counts even if it comes after the
// channel's notes. The result has a key for each channel SoundingChannels returns, which
// BuildMidiFile relies on when it calls at() for its track names.
std::map<int32_t, std::string> ChannelInstrumentNames(const std::vector<MidiEvent>& events) {
  std::map<int32_t, int32_t> firstProgram;
  for (const MidiEvent& event : events) {
    if (event.status == PROGRAM_CHANGE) {
      // emplace leaves an existing entry alone, so the first change in list order wins: program 24
      // followed by 30 stays 24, "Acoustic Guitar (nylon)".
      firstProgram.emplace(event.channel, event.data1);
    }
  }
  std::map<int32_t, std::string> names;
  for (const int32_t channel : SoundingChannels(events)) {
    const auto program = firstProgram.find(channel);
    // The drum test comes first so that a program change on that channel cannot rename it, and the
    // end() test guards the dereference in the last branch.
    names[channel] = channel == DRUM_CHANNEL         ? DrumPartName()
                     : program == firstProgram.end() ? GeneralMidiProgramName(0)
                                                     : GeneralMidiProgramName(program->second);
  }
  return names;
}

std::map<int32_t, std::string> ChannelInstrumentNames(const Song& song) {
  std::map<int32_t, std::string> names;
  for (const Note& note : song.notes) {
    const auto program = song.programs.find(note.channel);
    // Later notes on a channel leave its entry unchanged; they would yield the same name anyway,
    // as it depends only on the channel and the song's programs.
    names.emplace(note.channel, note.channel == DRUM_CHANNEL ? DrumPartName()
                                : program == song.programs.end()
                                    ? GeneralMidiProgramName(0)
                                    : GeneralMidiProgramName(program->second));
  }
  return names;
}

std::vector<std::pair<int32_t, std::string>> InstrumentsInScoreOrder(const Song& song) {
  std::map<int32_t, std::string> others = ChannelInstrumentNames(song);
  std::vector<std::pair<int32_t, std::string>> instruments;
  for (const EnsemblePart& part : EnsembleParts()) {
    // erase both tests whether the part's channel has notes and removes it, so a silent part is
    // skipped and no channel is listed twice.
    if (others.erase(part.channel) != 0) {
      instruments.emplace_back(part.channel, std::string(part.name));
    }
  }
  // What remains belongs to no ensemble part; the map iterates by ascending key, which gives the
  // channel order.
  instruments.insert(instruments.end(), others.begin(), others.end());
  return instruments;
}
