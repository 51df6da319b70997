/*
 * Holds the ensemble, drum kit, channel colours and song texts as tables and small lookups. The
 * part and drum tables are built on first use and live until the program ends, so references and
 * pointers into them stay valid. A part's program is looked up by channel in the arranger's
 * ENSEMBLE_PROGRAMS instead of being written here a second time.
 */
#include "export/description/song_description.h"

#include <algorithm>
#include <cmath>

namespace {

std::optional<int32_t> ProgramOf(int32_t channel) {
  for (const ChannelProgram& instrument : ENSEMBLE_PROGRAMS) {
    if (instrument.channel == channel) {
      return instrument.program;
    }
  }
  return std::nullopt;
}

// One distinct colour for each of the sixteen channels.
constexpr std::array<const char*, CHANNEL_COUNT> CHANNEL_COLOURS = {
    "#1f77b4", "#2ca02c", "#8c564b", "#ff7f0e", "#17becf", "#bcbd22", "#7f7f7f", "#d62728",
    "#9467bd", "#333333", "#aec7e8", "#98df8a", "#e377c2", "#ffbb78", "#c5b0d5", "#f7b6d2"};

}  // namespace

const std::vector<EnsemblePart>& EnsembleParts() {
  static const std::vector<EnsemblePart> parts = [] {
    std::vector<EnsemblePart> list{
        {CH_FLUTE, {}, "Flute", "Fl.", {Clef::Treble}, false},
        {CH_VIOLIN, {}, "Violin", "Vln.", {Clef::Treble}, false},
        {CH_VIBRAPHONE, {}, "Vibraphone", "Vib.", {Clef::Treble}, false},
        {CH_PIANO, {}, "Piano", "Pno.", {Clef::Treble, Clef::Bass}, false},
        {CH_GUITAR, {}, "Acoustic Guitar", "A. Gtr.", {Clef::TrebleOctaveDown}, true},
        {CH_STRINGS, {}, "Strings", "Str.", {Clef::Bass}, false},
        {CH_BASS, {}, "Acoustic Bass", "A. Bass", {Clef::Bass}, false},
        {DRUM_CHANNEL, {}, "Drums", "Dr.", {Clef::Percussion}, false},
    };
    // The rows above leave the program empty; it is filled in here, before the list becomes const.
    // A channel without an entry in ENSEMBLE_PROGRAMS keeps nullopt.
    for (EnsemblePart& part : list) {
      part.program = ProgramOf(part.channel);
    }
    return list;
  }();
  return parts;
}

const EnsemblePart* EnsemblePartOn(int32_t channel) {
  const std::vector<EnsemblePart>& parts = EnsembleParts();
  const auto part = std::find_if(parts.begin(), parts.end(),
                                 [&](const EnsemblePart& p) { return p.channel == channel; });
  // Points into the static list, so the caller must not delete it, and must check for null.
  return part == parts.end() ? nullptr : &*part;
}

const std::vector<KitDrum>& DrumKit() {
  static const std::vector<KitDrum> kit{
      {{"Bass Drum", GM_BASS_DRUM_1, {'F', 0, 4}, Notehead::Normal}, true},
      {{"Snare", GM_ELECTRIC_SNARE, {'C', 0, 5}, Notehead::Normal}, false},
      {{"Closed Hi-Hat", GM_CLOSED_HI_HAT, {'G', 0, 5}, Notehead::Cross}, false},
  };
  return kit;
}

const char* ChannelColour(int32_t channel) {
  // The remainder keeps the index inside the table: channel 16 gets the colour of channel 0.
  return CHANNEL_COLOURS[static_cast<size_t>(channel) % CHANNEL_COLOURS.size()];
}

int32_t MetronomeMark() {
  // lround rounds halves away from zero, so 112.5 would print as 113.
  return static_cast<int32_t>(std::lround(BEATS_PER_MINUTE));
}

std::string TimeSignatureText() {
  return std::to_string(SONG.beatsPerBar) + "/" + std::to_string(SONG.beatType);
}
