#include "export/cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <utility>

namespace {

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The range --loudness accepts: from barely audible to as loud as a true peak of -1 dBTP allows
// for anything but a square wave.
constexpr double QUIETEST_LUFS = -70;
constexpr double LOUDEST_LUFS = -1;
constexpr int32_t LOWEST_RATE = 8000;
constexpr int32_t HIGHEST_RATE = 192000;

template <typename Number>
std::optional<Number> ParseNumber(const std::string& text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// Reads OPTION VALUE or OPTION=VALUE at args[i]; false when args[i] is not this option.
bool TakeValue(const std::vector<std::string>& args, size_t& i, std::string_view option,
               std::optional<std::string>& value, std::optional<std::string>& error,
               std::string_view what) {
  const std::string& arg = args[i];
  if (arg == option) {
    if (i + 1 == args.size()) {
      error = std::string(option) + " needs " + std::string(what);
    } else {
      value = args[++i];
    }
    return true;
  }
  if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
      arg[option.size()] == '=') {
    value = arg.substr(option.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

std::optional<ExportFormat> FormatNamed(std::string_view name) {
  static const std::pair<std::string_view, ExportFormat> names[] = {
      {"mid", ExportFormat::Midi},  {"midi", ExportFormat::Midi},
      {"wav", ExportFormat::Wav},   {"flac", ExportFormat::Flac},
      {"ogg", ExportFormat::Ogg},   {"opus", ExportFormat::Opus},
      {"mp3", ExportFormat::Mp3},   {"svg", ExportFormat::Svg},
      {"html", ExportFormat::Html}, {"musicxml", ExportFormat::MusicXml},
      {"mxl", ExportFormat::Mxl},   {"pdf", ExportFormat::Pdf},
  };
  const std::string lower = Lowercase(std::string(name));
  for (const auto& [known, format] : names) {
    if (lower == known) {
      return format;
    }
  }
  return std::nullopt;
}

std::optional<ExportFormat> FormatOf(std::string_view path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension.size() < 2) {
    return std::nullopt;
  }
  return FormatNamed(std::string_view(extension).substr(1));
}

bool IsAudio(ExportFormat format) {
  return format != ExportFormat::Midi && format != ExportFormat::Svg &&
         format != ExportFormat::MusicXml && format != ExportFormat::Mxl &&
         format != ExportFormat::Pdf;
}

Options ParseArguments(const std::vector<std::string>& args) {
  Options options;
  std::optional<std::string> format;
  std::optional<std::string> sampleRate;
  std::optional<std::string> loudness;
  bool onlyFiles = false;
  for (size_t i = 0; i < args.size() && !options.error; ++i) {
    const std::string& arg = args[i];
    if (onlyFiles || arg == STANDARD_OUTPUT || arg.empty() || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--no-normalize") {
      options.normalize = false;
    } else if (!TakeValue(args, i, "--soundfont", options.soundFont, options.error, "a PATH") &&
               !TakeValue(args, i, "--format", format, options.error, "a FORMAT") &&
               !TakeValue(args, i, "--sample-rate", sampleRate, options.error, "HZ") &&
               !TakeValue(args, i, "--loudness", loudness, options.error, "LUFS")) {
      options.error = "unknown option '" + arg + "' (see --help)";
    }
  }
  if (options.error) {
    return options;
  }
  if (options.soundFont && options.soundFont->empty()) {
    options.error = "--soundfont needs a PATH";
  } else if (format && !(options.format = FormatNamed(*format))) {
    options.error =
        "--format '" + *format +
        "' is none of mid, midi, wav, flac, ogg, opus, mp3, svg, html, musicxml, mxl, pdf";
  } else if (sampleRate && !(options.sampleRate = ParseNumber<int32_t>(*sampleRate))) {
    options.error = "--sample-rate '" + *sampleRate + "' is not a whole number of Hz";
  } else if (options.sampleRate &&
             (*options.sampleRate < LOWEST_RATE || *options.sampleRate > HIGHEST_RATE)) {
    options.error = "--sample-rate " + *sampleRate + " is outside " + std::to_string(LOWEST_RATE) +
                    ".." + std::to_string(HIGHEST_RATE);
  } else if (loudness && !(options.loudness = ParseNumber<double>(*loudness))) {
    options.error = "--loudness '" + *loudness + "' is not a number of LUFS";
  } else if (options.loudness &&
             !(*options.loudness >= QUIETEST_LUFS && *options.loudness <= LOUDEST_LUFS)) {
    options.error = "--loudness " + *loudness + " is outside -70..-1 LUFS";
  } else if (options.loudness && !options.normalize) {
    options.error = "--loudness and --no-normalize contradict each other";
  } else if (std::count(options.files.begin(), options.files.end(), STANDARD_OUTPUT) > 1) {
    options.error = "standard output ('-') given more than once";
  } else if (!options.help && !options.version && options.files.empty()) {
    options.error = "no output file given (see --help)";
  }
  return options;
}

std::string UsageText() {
  return "Usage: velmora-export [OPTION]... FILE...\n"
         "Writes the arranged song to each FILE, in the format its extension names:\n"
         "  .mid .midi  Standard MIDI File (format 1, one track per instrument)\n"
         "  .wav        audio recording, 16-bit stereo\n"
         "  .flac       the same recording, losslessly compressed\n"
         "  .ogg        Ogg Vorbis recording\n"
         "  .opus       Opus recording (48 kHz unless asked)\n"
         "  .mp3        MP3 recording\n"
         "  .svg        piano-roll picture\n"
         "  .html       web page to practise with: the roll or the score as it plays,\n"
         "              a mixer, loops of bars, the MIDI file and score to download\n"
         "  .musicxml   the score as MusicXML, for notation programs\n"
         "  .mxl        the same, compressed\n"
         "  .pdf        the score and the parts, engraved by LilyPond\n"
         "A FILE of - is standard output; a FIFO or device is written in place.\n"
         "Options:\n"
         "  --soundfont PATH    General MIDI SoundFont for the recordings\n"
         "                      (default: the system's General MIDI SoundFont)\n"
         "  --format FORMAT     format of files without a known extension, such as -:\n"
         "                      mid, midi, wav, flac, ogg, opus, mp3, svg, html, musicxml,\n"
         "                      mxl or pdf\n"
         "  --sample-rate HZ    sample rate of the recordings (default 44100, Opus 48000);\n"
         "                      a format that cannot take HZ takes the nearest rate it can\n"
         "                      (Opus and the page: 8, 12, 16, 24 or 48 kHz; MP3: 8 to 48)\n"
         "  --loudness LUFS     integrated loudness of the recordings (default -16),\n"
         "                      the true peak kept at or below -1 dBTP\n"
         "  --no-normalize      keep the synthesizer's own level\n"
         "  --help              show this text\n"
         "  --version           show the version\n"
         "Exit status: 0 when every file is written, 2 for bad arguments or a file that\n"
         "cannot be written.\n";
}
