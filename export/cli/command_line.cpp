/*
 * Turns the program's arguments into checked options or a single failure message, and builds the
 * help text. Parsing has two stages: a loop sorts the arguments into files, flags and raw option
 * values, then a chain of checks converts the values and tests them against their ranges and each
 * other. Because values are converted only after the loop, a repeated option counts with its last
 * value, and the order of the options does not matter. Format names and their help come from the
 * table of formats.
 */
#include "export/cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

namespace {

// The range --loudness accepts: from barely audible to as loud as a true peak of -1 dBTP allows
// for anything but a square wave.
constexpr double QUIETEST_LUFS = -70;
// The out-of-range message in ParseArguments writes both loudness limits out as text, so they have
// to change together.
constexpr double LOUDEST_LUFS = -1;
constexpr int32_t LOWEST_RATE = 8000;
constexpr int32_t HIGHEST_RATE = 192000;

// Accepts the text only if all of it is one number that fits the type. As an int32_t, "44100"
// passes, while "44.1", "44100Hz", "+44100" and a leading space do not.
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

// An option that takes a value, what its message calls the value, and where it is kept.
struct ValuedOption {
  std::string_view option;
  std::string_view what;
  // Not owned; it points into ParseArguments's own variables. A later use of the option overwrites
  // it.
  std::optional<std::string>* value;
};

// Reads OPTION VALUE or OPTION=VALUE at args[i] for the first of `options` it is, moving `i` past
// the value. Whether args[i] was one of them, or the failure of an option without its value.
Result<bool> TakeValue(const std::vector<std::string>& args, size_t& i,
                       std::span<const ValuedOption> options) {
  const std::string& arg = args[i];
  for (const ValuedOption& taken : options) {
    const std::string_view option = taken.option;
    if (arg == option) {
      // The next argument is the value whatever it looks like: "--format --help" asks for a format
      // called "--help".
      if (i + 1 == args.size()) {
        return Failure{std::string(option) + " needs " + std::string(taken.what)};
      }
      *taken.value = args[++i];
      return true;
    }
    // The length test makes the index of '=' valid, and the '=' keeps "--formats" from passing for
    // "--format". "--format=" gives a value that is present but empty.
    if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
        arg[option.size()] == '=') {
      *taken.value = arg.substr(option.size() + 1);
      return true;
    }
  }
  return false;
}

// Where the help text's descriptions of the options start, and the width it keeps within.
constexpr size_t OPTION_COLUMN = 22;
constexpr size_t HELP_WIDTH = 80;

// The words of `text` in lines indented to `column`, none wider than HELP_WIDTH.
std::string Wrapped(const std::string& text, size_t column) {
  const std::string indent(column, ' ');
  std::string lines;
  std::string line = indent;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    end = end == std::string::npos ? text.size() : end;
    const std::string word = text.substr(start, end - start);
    // The first test is false on a line without words, so a word too long for any line gets one to
    // itself, with no blank line before it. At column 72 a word of 7 letters still fits, 72 + 1 +
    // 7 = 80, and one of 8 starts a new line.
    if (line.size() > column && line.size() + 1 + word.size() > HELP_WIDTH) {
      lines += line + '\n';
      line = indent;
    }
    line += (line.size() > column ? " " : "") + word;
    start = end + 1;
  }
  return lines + line + '\n';
}

}  // namespace

Result<Options> ParseArguments(const std::vector<std::string>& args) {
  Options options;
  std::optional<std::string> error;
  // Kept as typed until the loop ends, so that messages can quote them.
  std::optional<std::string> format;
  std::optional<std::string> sampleRate;
  std::optional<std::string> loudness;
  const ValuedOption valued[] = {
      {"--soundfont", "a PATH", &options.soundFont},
      {"--format", "a FORMAT", &format},
      {"--sample-rate", "HZ", &sampleRate},
      {"--loudness", "LUFS", &loudness},
  };
  bool onlyFiles = false;
  for (size_t i = 0; i < args.size() && !error; ++i) {
    const std::string& arg = args[i];
    // "-" has to be tested before the options, since it begins like one. An empty argument counts
    // as a file, which also keeps arg[0] from being read on it.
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
    } else if (const Result<bool> taken = TakeValue(args, i, valued); !taken.ok()) {
      // `taken` stays in scope for the next branch, which tells an unknown option from one that
      // was read.
      error = taken.error();
    } else if (!taken.value()) {
      error = "unknown option '" + arg + "' (see --help)";
    }
  }
  if (error) {
    return Failure{*error};
  }
  // The first problem found is the one reported. Several conditions also store the converted value
  // in `options`, and the range checks after them rely on that.
  if (options.soundFont && options.soundFont->empty()) {
    error = "--soundfont needs a PATH";
  } else if (format && !(options.format = FormatNamed(*format))) {
    error = "--format '" + *format + "' is none of " + FormatNames(", ");
  } else if (sampleRate && !(options.sampleRate = ParseNumber<int32_t>(*sampleRate))) {
    error = "--sample-rate '" + *sampleRate + "' is not a whole number of Hz";
  } else if (options.sampleRate &&
             (*options.sampleRate < LOWEST_RATE || *options.sampleRate > HIGHEST_RATE)) {
    error = "--sample-rate " + *sampleRate + " is outside " + std::to_string(LOWEST_RATE) + ".." +
            std::to_string(HIGHEST_RATE);
  } else if (loudness && !(options.loudness = ParseNumber<double>(*loudness))) {
    error = "--loudness '" + *loudness + "' is not a number of LUFS";
  } else if (options.loudness &&
             !(*options.loudness >= QUIETEST_LUFS && *options.loudness <= LOUDEST_LUFS)) {
    // "nan" parses as a number and ends up here, because the condition negates being inside the
    // range.
    error = "--loudness " + *loudness + " is outside -70..-1 LUFS";
  } else if (options.loudness && !options.normalize) {
    error = "--loudness and --no-normalize contradict each other";
  } else if (std::count(options.files.begin(), options.files.end(), STANDARD_OUTPUT) > 1) {
    // A "-" after "--" counts too, as it still means standard output.
    error = "standard output ('-') given more than once";
  } else if (!options.help && !options.version && options.files.empty()) {
    // --help and --version lift only the need for a file; bad values beside them still fail.
    error = "no output file given (see --help)";
  }
  if (error) {
    return Failure{*error};
  }
  return options;
}

// The format lists follow the table by themselves. The defaults and rates are plain text to keep
// in step by hand, and descriptions start at OPTION_COLUMN to line up with the wrapped names.
std::string UsageText() {
  return "Usage: velmora-export [OPTION]... FILE...\n"
         "Writes the arranged song to each FILE, in the format its extension names:\n" +
         FormatHelp() +
         "A FILE of - is standard output; a FIFO or device is written in place.\n"
         "Options:\n"
         "  --soundfont PATH    General MIDI SoundFont for the recordings\n"
         "                      (default: the system's General MIDI SoundFont)\n"
         "  --format FORMAT     format of files without a known extension, such as -:\n" +
         Wrapped(FormatNames(" or "), OPTION_COLUMN) +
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
