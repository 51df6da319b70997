// velmora-export: writes the arranged song as a MIDI file, an audio recording or a piano roll.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "arranger/arranger.h"
#include "export/audio_file.h"
#include "export/command_line.h"
#include "export/midi_file.h"
#include "export/page_audio.h"
#include "export/piano_roll.h"
#include "export/replace_file.h"
#include "export/web_page.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"

namespace {

constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_INTERNAL = 1;

// What the piano roll's heading says of the built-in tune.
const RollHeading SONG_HEADING{"Velmora", "B major"};

struct Target {
  std::string path;
  ExportFormat format;
};

int Fail(const std::string& message, int status = EXIT_BAD_INPUT) {
  std::cerr << "velmora-export: " << message << '\n';
  return status;
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

// A percentage on one rewritten line, only for a person watching a terminal.
RenderProgress ProgressFor(const std::string& path) {
  if (!StderrIsTerminal()) {
    return [](double) {};
  }
  return [path, shown = -1](double done) mutable {
    const int percent = static_cast<int>(done * 100);
    if (percent != shown) {
      shown = percent;
      std::fprintf(stderr, "\rvelmora-export: rendering %s %3d%%", path.c_str(), percent);
    }
  };
}

void ClearProgress() {
  if (StderrIsTerminal()) {
    std::fputs("\r\033[K", stderr);
  }
}

FileFiller FillerFor(const Target& target, const std::vector<MidiEvent>& events,
                     const std::string& soundFont) {
  switch (target.format) {
    case ExportFormat::Midi:
      return [&events](int fd) { return WriteAll(fd, BuildMidiFile(events)); };
    case ExportFormat::Svg:
      return [&events](int fd) { return WriteAll(fd, BuildPianoRoll(events, {SONG_HEADING})); };
    case ExportFormat::Html:
      return [&events, &target, &soundFont](int fd) -> std::optional<std::string> {
        PageAudio audio;
        auto problem = RecordForPage(events, soundFont, ProgressFor(target.path), audio);
        ClearProgress();
        if (problem) {
          return problem;
        }
        return WriteAll(fd, BuildWebPage(events, SONG_HEADING, audio));
      };
    case ExportFormat::Wav:
    case ExportFormat::Flac:
      break;
  }
  const AudioContainer container =
      target.format == ExportFormat::Wav ? AudioContainer::Wav : AudioContainer::Flac;
  return [&events, &target, &soundFont, container](int fd) {
    auto problem = WriteAudioFile(fd, container, events, soundFont, ProgressFor(target.path));
    ClearProgress();
    return problem;
  };
}

// The SoundFont the recordings use, or the message saying why there is none.
std::optional<std::string> ChooseSoundFont(const Options& options, const Target& firstAudio,
                                           std::string& soundFont) {
  if (options.soundFont) {
    soundFont = *options.soundFont;
  } else if (auto found = FindGeneralMidiSoundFont()) {
    soundFont = *found;
  } else {
    return firstAudio.path +
           ": no General MIDI SoundFont found; install one (e.g. timgm6mb-soundfont) or pass "
           "--soundfont PATH";
  }
  if (auto problem = SoundFontProblem(soundFont)) {
    return soundFont + ": " + *problem;
  }
  return std::nullopt;
}

int Export(const Options& options) {
  std::vector<Target> targets;
  for (const std::string& path : options.files) {
    const std::optional<ExportFormat> format = FormatOf(path);
    if (!format) {
      return Fail(path + ": unknown file type (use .mid, .wav, .flac, .svg or .html)");
    }
    targets.push_back({path, *format});
  }
  std::string soundFont;
  for (const Target& target : targets) {
    if (IsAudio(target.format)) {
      if (auto problem = ChooseSoundFont(options, target, soundFont)) {
        return Fail(*problem);
      }
      break;
    }
  }

  const std::vector<MidiEvent> events = BuildEvents(BuildFullOrchestra());
  for (const Target& target : targets) {
    try {
      if (auto problem = ReplaceFile(target.path, FillerFor(target, events, soundFont))) {
        return Fail(target.path + ": " + *problem);
      }
    } catch (const std::exception& error) {
      return Fail(target.path + ": " + error.what(), EXIT_INTERNAL);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (options.error) {
    return Fail(*options.error);
  }
  if (options.help) {
    std::cout << UsageText();
    return 0;
  }
  if (options.version) {
    std::cout << "velmora-export " << VELMORA_EXPORT_VERSION << '\n';
    return 0;
  }
  return Export(options);
}
