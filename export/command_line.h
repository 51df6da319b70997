#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ExportFormat { Midi, Wav, Flac, Svg, Html };

// The format a file name asks for by its extension (.mid, .wav, .flac, .svg, .html, in any
// case).
std::optional<ExportFormat> FormatOf(std::string_view path);

// True for the formats that need a SoundFont (the web page carries a recording).
bool IsAudio(ExportFormat format);

struct Options {
  std::vector<std::string> files;
  std::optional<std::string> soundFont;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;  // what is wrong with the arguments, if anything
};

// Reads the arguments after the program name: FILE..., --soundfont PATH (or --soundfont=PATH),
// --help, --version, and "--" after which every argument is a file.
Options ParseArguments(const std::vector<std::string>& args);

// The text --help prints.
std::string UsageText();
