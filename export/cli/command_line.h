#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/cli/formats.h"
#include "export/result.h"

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
};

// Reads the arguments after the program name: FILE..., --soundfont PATH, --format FORMAT,
// --sample-rate HZ, --loudness LUFS, --no-normalize (each option with a value also as
// --option=VALUE), --help, --version, and "--" after which every argument is a file. The
// options, or what is wrong with the arguments.
Result<Options> ParseArguments(const std::vector<std::string>& args);

// The text --help prints.
std::string UsageText();
