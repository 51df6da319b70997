/*
 * Keeps one table that ties each export format to its names, help text, writer and recording
 * container, and answers questions about formats by walking it. A caller gets from a file name or
 * --format name to an ExportFormat, from there to the entry, and calls its writer. The writers are
 * thin adapters: they take what they need from the shared inputs, asking for costly pieces through
 * callbacks, and return the finished file as a string or a failure. Table order is also the order
 * of the help and of the suggested names.
 */
#include "export/cli/formats.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "export/description/song_description.h"
#include "export/files/replace_file.h"
#include "export/score/compressed_musicxml.h"
#include "export/score/engrave.h"
#include "export/score/lilypond.h"
#include "export/score/musicxml.h"
#include "export/song/midi_file.h"
#include "export/song/piano_roll.h"
#include "export/song/web_page.h"

namespace {

// What the piano roll's heading says of the built-in tune.
const RollHeading SONG_HEADING{std::string(SONG.title), std::string(SONG.key.name)};

// Where the help text's descriptions start, after the extensions.
constexpr size_t HELP_COLUMN = 14;

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold in non-ASCII text.
std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Result<std::string> WriteMidi(const WriterInputs& in) {
  return BuildMidiFile(in.events);
}

// Serves every recording format; the container in the table entry is what sets them apart.
Result<std::string> WriteRecording(const WriterInputs& in) {
  return in.recording();
}

Result<std::string> WriteRoll(const WriterInputs& in) {
  return BuildPianoRoll(in.song, {SONG_HEADING});
}

Result<std::string> WritePage(const WriterInputs& in) {
  // Asked for first, so a failure here ends the call before the MIDI file and the score are built.
  const Result<double> gainDb = in.pageGainDb();
  if (!gainDb.ok()) {
    return gainDb.failure();
  }
  const Result<std::string> midiFile = BuildMidiFile(in.events);
  if (!midiFile.ok()) {
    return midiFile.failure();
  }
  PageContent content;
  content.soundFont = in.pageSoundFont;
  content.gainDb = gainDb.value();
  content.downloads.push_back({"velmora.mid", "MIDI file", "audio/midi", midiFile.value()});
  content.scoreMusicXml = BuildMusicXml(in.score());
  return BuildWebPage(in.song, SONG_HEADING, content);
}

Result<std::string> WriteMusicXml(const WriterInputs& in) {
  return BuildMusicXml(in.score());
}

// Packs the same MusicXML that WriteMusicXml returns, so a change to the score's export reaches
// both formats.
Result<std::string> WriteMxl(const WriterInputs& in) {
  return BuildCompressedMusicXml(BuildMusicXml(in.score()));
}

// Goes from the score to LilyPond source and on to the engraver, without MusicXML in between.
Result<std::string> WritePdf(const WriterInputs& in) {
  return EngravePdf(BuildLilyPond(in.score()));
}

// The page plays the song on a synthesizer of its own, with the SoundFont cut down to what the
// song plays: it carries no recording.
const FormatEntry FORMATS[] = {
    {ExportFormat::Midi,
     {"mid", "midi"},
     "Standard MIDI File (format 1, one track per instrument)",
     WriteMidi,
     std::nullopt},
    {ExportFormat::Wav,
     {"wav"},
     "audio recording, 16-bit stereo",
     WriteRecording,
     AudioContainer::Wav},
    {ExportFormat::Flac,
     {"flac"},
     "the same recording, losslessly compressed",
     WriteRecording,
     AudioContainer::Flac},
    {ExportFormat::Ogg, {"ogg"}, "Ogg Vorbis recording", WriteRecording, AudioContainer::Ogg},
    {ExportFormat::Opus,
     {"opus"},
     "Opus recording (48 kHz unless asked)",
     WriteRecording,
     AudioContainer::Opus},
    {ExportFormat::Mp3, {"mp3"}, "MP3 recording", WriteRecording, AudioContainer::Mp3},
    {ExportFormat::Svg, {"svg"}, "piano-roll picture", WriteRoll, std::nullopt},
    {ExportFormat::Html,
     {"html"},
     "web page to practise with: the roll or the score as it plays,\n"
     "a mixer, loops of bars, the MIDI file and score to download",
     WritePage,
     std::nullopt,
     true},
    {ExportFormat::MusicXml,
     {"musicxml"},
     "the score as MusicXML, for notation programs",
     WriteMusicXml,
     std::nullopt},
    {ExportFormat::Mxl, {"mxl"}, "the same, compressed", WriteMxl, std::nullopt},
    {ExportFormat::Pdf,
     {"pdf"},
     "the score and the parts, engraved by LilyPond",
     WritePdf,
     std::nullopt,
     false,
     true},
};

// The items joined by ", ", `beforeLast` between the last two.
std::string Listed(const std::vector<std::string>& items, std::string_view beforeLast) {
  std::string list;
  for (size_t i = 0; i < items.size(); ++i) {
    // The first item is tested before the last, so a lone item gets no separator. With " or ",
    // three items give "a, b or c" and two give "a or b"; no items give an empty string.
    list += (i == 0 ? "" : i + 1 == items.size() ? std::string(beforeLast) : ", ") + items[i];
  }
  return list;
}

}  // namespace

// The span views a table that lives as long as the program, so callers may keep it.
std::span<const FormatEntry> Formats() {
  return FORMATS;
}

const FormatEntry& EntryOf(ExportFormat format) {
  for (const FormatEntry& entry : FORMATS) {
    if (entry.format == format) {
      return entry;
    }
  }
  // Every enumerator has its entry; a test holds the table to that.
  throw std::logic_error("a format without an entry");
}

// Lowercases only the name asked for, so the names in the table have to be lowercase. The first
// match wins, so no two entries may share a name. "MIDI" is found, ".midi" with its dot is not.
std::optional<ExportFormat> FormatNamed(std::string_view name) {
  const std::string lower = Lowercase(std::string(name));
  for (const FormatEntry& entry : FORMATS) {
    if (std::find(entry.names.begin(), entry.names.end(), lower) != entry.names.end()) {
      return entry.format;
    }
  }
  return std::nullopt;
}

// Only the last extension counts: "song.tar.FLAC" is Flac. A name such as ".mid" has no extension
// by the rules of std::filesystem, and neither has "-".
std::optional<ExportFormat> FormatOf(std::string_view path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  // Catches a missing extension and the lone dot of "song.", leaving at least one character after
  // the dot.
  if (extension.size() < 2) {
    return std::nullopt;
  }
  return FormatNamed(std::string_view(extension).substr(1));
}

// Read from the table entry, so a new format needs no change here. Html counts through its own
// synthesizer, Svg does not count.
bool IsAudio(ExportFormat format) {
  const FormatEntry& entry = EntryOf(format);
  return entry.recording.has_value() || entry.ownSynthesizer;
}

// Takes the first name of each entry, so "midi" is left out and an entry must have at least one
// name.
std::string SuggestedExtensions() {
  std::vector<std::string> extensions;
  for (const FormatEntry& entry : FORMATS) {
    std::string extension = ".";
    extensions.push_back(extension.append(entry.names.front()));
  }
  return Listed(extensions, " or ");
}

// Includes the aliases: Midi contributes both "mid" and "midi".
std::string FormatNames(std::string_view beforeLast) {
  std::vector<std::string> names;
  for (const FormatEntry& entry : FORMATS) {
    names.insert(names.end(), entry.names.begin(), entry.names.end());
  }
  return Listed(names, beforeLast);
}

std::string FormatHelp() {
  std::string help;
  for (const FormatEntry& entry : FORMATS) {
    std::string line = "  ";
    for (const std::string_view name : entry.names) {
      // The line starts as two spaces, so a size above 2 means a name is already there and needs a
      // space after it.
      line += (line.size() > 2 ? " ." : ".") + std::string(name);
    }
    // Pads to the help column but leaves at least one space after the names: "  .mid .midi" has 12
    // characters and grows to 14, while 15 would grow to 16.
    line.resize(std::max(HELP_COLUMN, line.size() + 1), ' ');
    for (const char c : entry.help) {
      line += c;
      if (c == '\n') {
        // Lines up the next line of help with the first. Help ending in a line break would leave a
        // line of spaces.
        line += std::string(HELP_COLUMN, ' ');
      }
    }
    help += line + '\n';
  }
  return help;
}
