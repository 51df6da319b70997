#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arranger/song.h"
#include "export/audio/audio_file.h"
#include "export/result.h"
#include "export/score/score.h"
#include "sequencer/sequencer.h"

// The formats, one a line (each with its entry in the table of formats.cpp).
enum class ExportFormat {
  Midi,
  Wav,
  Flac,
  Ogg,
  Opus,
  Mp3,
  Svg,
  Html,
  MusicXml,
  Mxl,
  Pdf,
};

// What a format's writer makes its file from. The costly pieces (the score, the recordings, the
// page's gain) are made when a writer first asks for them, once for the whole call.
struct WriterInputs {
  const Song& song;
  const std::vector<MidiEvent>& events;
  std::function<const Score&()> score;
  std::function<Result<std::string>()> recording;  // this file's, for a recording, once
  std::function<Result<double>()> pageGainDb;      // the gain the page plays at
  const std::string& pageSoundFont;                // cut down to what the song plays
};

using FormatWriter = Result<std::string> (*)(const WriterInputs& inputs);

// Everything the exporter knows of one format. The sample rates a recording can take are its
// container's (NearestSampleRate).
struct FormatEntry {
  ExportFormat format;
  // The extensions that ask for it (without the dot), which are also its --format names; the
  // first is the one that messages suggest.
  std::vector<std::string_view> names;
  // Its lines in the help text, after the extensions; a line break starts a new indented line.
  std::string_view help;
  FormatWriter write;
  // The container of a recording, which the call's render is encoded in.
  std::optional<AudioContainer> recording;
  // A page that plays the song on a synthesizer of its own: it needs the SoundFont, cut down to
  // what the song plays, and the gain that masters the call's render.
  bool ownSynthesizer = false;
  // Made by the engraver, which must be installed before anything is written.
  bool engraved = false;
};

// Every format, in the order the help text lists them.
std::span<const FormatEntry> Formats();

// The entry of a format.
const FormatEntry& EntryOf(ExportFormat format);

// The format a file name asks for by its extension, in any case.
std::optional<ExportFormat> FormatOf(std::string_view path);

// The format of a --format name (an extension without its dot), in any case.
std::optional<ExportFormat> FormatNamed(std::string_view name);

// True for the formats that need a SoundFont: the recordings, and the page that plays the song.
bool IsAudio(ExportFormat format);

// The extensions that messages suggest, with their dots: ".mid, .wav, ... or .pdf".
std::string SuggestedExtensions();

// Every --format name, `beforeLast` between the last two: "mid, midi, ... or pdf".
std::string FormatNames(std::string_view beforeLast);

// The help text's list of formats, one entry's lines after another.
std::string FormatHelp();
