/*
 * Turns the program's arguments into an Options value and file names into export formats.
 * ParseArguments walks the arguments once, left to right, and reports a problem through the error
 * field rather than by throwing, so a caller must look at that field before using the rest.
 * FormatOf judges a name by its extension alone and never opens the file.
 */
#include "export/command_line.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace {

std::string Lowercase(std::string text) {
  // std::tolower is undefined for negative values, so each char goes through unsigned char first;
  // bytes above 127 in a path may be negative as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

constexpr std::string_view SOUNDFONT_OPTION = "--soundfont";

}  // namespace

std::optional<ExportFormat> FormatOf(std::string_view path) {
  // Only the last extension counts: "a.mid.WAV" gives ".wav". A name that is just ".mid" has no
  // extension for std::filesystem, so it ends as nullopt.
  const std::string extension = Lowercase(std::filesystem::path(path).extension().string());
  if (extension == ".mid") {
    return ExportFormat::Midi;
  }
  if (extension == ".wav") {
    return ExportFormat::Wav;
  }
  if (extension == ".flac") {
    return ExportFormat::Flac;
  }
  if (extension == ".svg") {
    return ExportFormat::Svg;
  }
  if (extension == ".html") {
    return ExportFormat::Html;
  }
  return std::nullopt;
}

bool IsAudio(ExportFormat format) {
  return format == ExportFormat::Wav || format == ExportFormat::Flac ||
         format == ExportFormat::Html;
}

Options ParseArguments(const std::vector<std::string>& args) {
  Options options;
  bool onlyFiles = false;
  // The first error ends the loop, so a later argument cannot overwrite its message.
  for (size_t i = 0; i < args.size() && !options.error; ++i) {
    const std::string& arg = args[i];
    // The empty test must come before arg[0] is compared; an empty argument is kept as a file
    // name.
    if (onlyFiles || arg == "-" || arg.empty() || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == SOUNDFONT_OPTION) {
      if (i + 1 == args.size()) {
        options.error = "--soundfont needs a PATH";
      } else {
        // The next argument is taken whatever it looks like, even "--help", and ++i keeps the loop
        // from reading it again.
        options.soundFont = args[++i];
      }
    } else if (arg.rfind(std::string(SOUNDFONT_OPTION) + "=", 0) == 0) {
      options.soundFont = arg.substr(SOUNDFONT_OPTION.size() + 1);
    } else {
      options.error = "unknown option '" + arg + "' (see --help)";
    }
  }
  if (!options.error && options.soundFont && options.soundFont->empty()) {
    // Catches both "--soundfont=" and an empty separate argument; when the option is repeated,
    // only the last value is checked.
    options.error = "--soundfont needs a PATH";
  }
  if (!options.error && !options.help && !options.version && options.files.empty()) {
    options.error = "no output file given (see --help)";
  }
  return options;
}

std::string UsageText() {
  return "Usage: velmora-export [--soundfont PATH] FILE...\n"
         "Writes the arranged song to each FILE, in the format its extension names:\n"
         "  .mid   Standard MIDI File (format 1, one track per instrument)\n"
         "  .wav   audio recording, 44.1 kHz 16-bit stereo\n"
         "  .flac  the same recording, losslessly compressed\n"
         "  .svg   piano-roll picture\n"
         "  .html  web page that plays the recording under a moving piano roll\n"
         "Options:\n"
         "  --soundfont PATH  General MIDI SoundFont for the recordings\n"
         "                    (default: the system's General MIDI SoundFont)\n"
         "  --help            show this text\n"
         "  --version         show the version\n"
         "Exit status: 0 when every file is written, 2 for bad arguments or a file that\n"
         "cannot be written.\n";
}
