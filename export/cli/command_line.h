#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ExportFormat { Midi, Wav, Flac, Ogg, Opus, Mp3, Svg, Html, MusicXml, Mxl, Pdf };

// The format a file name asks for by its extension (.mid or .midi, .wav, .flac, .ogg, .opus,
// .mp3, .svg, .html, .musicxml, .mxl, .pdf, in any case).
std::optional<ExportFormat> FormatOf(std::string_view path);

// The format of a --format name: mid, midi, wav, flac, ogg, opus, mp3, svg, html, musicxml, mxl
// or pdf, in any case.
std::optional<ExportFormat> FormatNamed(std::string_view name);

// True for the formats that need a SoundFont (the web page carries a recording).
bool IsAudio(ExportFormat format);

// The path that stands for standard output.
inline constexpr std::string_view STANDARD_OUTPUT = "-";

struct Options {
  std::vector<std::string> files;
  std::optional<std::string> soundFont;
  // The format of files whose names have no known extension, standard output among them.
  std::optional<ExportFormat> format;
  std::optional<int32_t> sampleRate;
  std::optional<double> loudness;  // LUFS
  bool normalize = true;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;  // what is wrong with the arguments, if anything
};

// Reads the arguments after the program name: FILE..., --soundfont PATH, --format FORMAT,
// --sample-rate HZ, --loudness LUFS, --no-normalize (each option with a value also as
// --option=VALUE), --help, --version, and "--" after which every argument is a file.
Options ParseArguments(const std::vector<std::string>& args);

// The text --help prints.
std::string UsageText();
