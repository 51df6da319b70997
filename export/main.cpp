// velmora-export: writes the arranged song as a MIDI file, an audio recording, a piano roll or a
// web page that plays it.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "export/progress_line.h"
#include "export/replace_file.h"
#include "export/score/compressed_musicxml.h"
#include "export/score/engrave.h"
#include "export/score/lilypond.h"
#include "export/score/musicxml.h"
#include "export/score/score.h"
#include "export/web_page.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"

namespace {

// Fail uses this status unless told otherwise, so a target that cannot be written ends the program
// with 2 just as a bad option does. EXIT_INTERNAL is kept for exceptions caught while a target is
// written.
constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_INTERNAL = 1;

// What the piano roll's heading says of the built-in tune.
const RollHeading SONG_HEADING{"Velmora", "B major"};

// One file to write, as settled by PlanTargets before any output starts. The fillers keep a
// reference to it, so the vector that holds the targets must not change while they are in use.
struct Target {
  std::string path;
  ExportFormat format;
  AudioSettings audio;  // for the recordings
};

// Returns the status it was given, so a caller can report and leave in one step with "return
// Fail(...)".
int Fail(const std::string& message, int status = EXIT_BAD_INPUT) {
  std::cerr << "velmora-export: " << message << '\n';
  return status;
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int TerminalColumns() {
  struct winsize size {};
  // A failed ioctl, as when standard error is no terminal, gives 0 columns.
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string DisplayName(const std::string& path) {
  return path == STANDARD_OUTPUT ? "standard output" : path;
}

// A percentage on one rewritten line, only for a person watching a terminal.
RenderProgress ProgressFor(const std::string& path) {
  // With standard error sent to a file or pipe the callback does nothing, so no carriage returns
  // end up in a log.
  if (!StderrIsTerminal()) {
    return [](double) {};
  }
  // The closure owns a copy of the name and remembers the last percentage between calls, hence
  // "mutable". Starting at -1 lets 0% be printed too.
  return [name = DisplayName(path), shown = -1](double done) mutable {
    // The cast cuts off the fraction: 0.999 shows as 99, and 100 appears only once done reaches 1.
    // Repeated calls within one percent print nothing.
    const int percent = static_cast<int>(done * 100);
    if (percent != shown) {
      shown = percent;
      // The carriage return goes back to the line's start, so each print overwrites the last. The
      // width is asked for every time, which lets the line follow a resized window.
      std::fprintf(stderr, "\r%s", ProgressLine(name, percent, TerminalColumns()).c_str());
    }
  };
}

void ClearProgress() {
  if (StderrIsTerminal()) {
    // Goes back to the start of the line and erases to its end, so whatever is printed next does
    // not begin behind leftover progress text.
    std::fputs("\r\033[K", stderr);
  }
}

AudioContainer ContainerOf(ExportFormat format) {
  switch (format) {
    case ExportFormat::Flac:
      return AudioContainer::Flac;
    case ExportFormat::Ogg:
      return AudioContainer::Ogg;
    case ExportFormat::Opus:
      return AudioContainer::Opus;
    case ExportFormat::Mp3:
      return AudioContainer::Mp3;
    case ExportFormat::Html:
      return PAGE_AUDIO_CONTAINER;
    default:
      // Every format not listed above lands here, the scores and MIDI included, so the answer
      // means something only for a format that is recorded.
      return AudioContainer::Wav;
  }
}

// The song's score, made once and only when a target asks for it.
struct SongScore {
  // Held by reference: the Song must outlive this object.
  const Song& song;
  std::optional<Score> score;
  // Set by Export before the first target is written; the PDF filler dereferences it without a
  // check.
  std::optional<std::string> engraver;

  const Score& Get() {
    if (!score) {
      score = BuildScore(song, pianoEvents);
    }
    return *score;
  }
};

// `soundFont` is there whenever a recording is among the targets, `score.engraver` whenever the
// PDF is.
FileFiller FillerFor(const Target& target, const std::vector<MidiEvent>& events,
                     SoundFontSynths* soundFont, SongScore& score) {
  // The fillers run later, inside WriteTarget, and capture the target, events and score by
  // reference. All three must still exist then, as they do in Export, which uses up each filler
  // within its own turn of the loop.
  switch (target.format) {
    case ExportFormat::MusicXml:
      return [&score](int fd) { return WriteAll(fd, BuildMusicXml(score.Get())); };
    case ExportFormat::Mxl:
      return [&score](int fd) -> std::optional<std::string> {
        std::string archive;
        // The archive is built whole in memory first, so a failure here returns its reason before
        // a byte has gone to fd.
        if (auto problem = BuildCompressedMusicXml(BuildMusicXml(score.Get()), archive)) {
          return problem;
        }
        return WriteAll(fd, archive);
      };
    case ExportFormat::Pdf:
      return [&score](int fd) -> std::optional<std::string> {
        std::string pdf;
        if (auto problem = EngravePdf(*score.engraver, BuildLilyPond(score.Get()), pdf)) {
          return problem;
        }
        return WriteAll(fd, pdf);
      };
    case ExportFormat::Midi:
      return [&events](int fd) { return WriteAll(fd, BuildMidiFile(events)); };
    case ExportFormat::Svg:
      return [&events](int fd) { return WriteAll(fd, BuildPianoRoll(events, {SONG_HEADING})); };
    case ExportFormat::Html:
      return [&events, &target, soundFont](int fd) -> std::optional<std::string> {
        PageAudio audio;
        auto problem =
            RecordForPage(events, *soundFont, ProgressFor(target.path), target.audio, audio);
        // Cleared before the result is looked at, so that an error message from Fail also starts
        // on an empty line.
        ClearProgress();
        if (problem) {
          return problem;
        }
        return WriteAll(fd, BuildWebPage(events, SONG_HEADING, audio));
      };
    default:
      break;
  }
  // Reached by the formats without a case of their own, the plain audio files; ContainerOf then
  // picks the container.
  return [&events, &target, soundFont](int fd) {
    auto problem = WriteAudioFile(fd, ContainerOf(target.format), events, *soundFont,
                                  ProgressFor(target.path), target.audio);
    ClearProgress();
    return problem;
  };
}

// The SoundFont the recordings use, or the message saying why there is none. It is checked by
// loading it at `sampleRate`, the first recording's, which then plays on that synthesizer.
std::optional<std::string> ChooseSoundFont(const Options& options, const std::string& firstAudio,
                                           double sampleRate,
                                           std::optional<SoundFontSynths>& soundFont) {
  // A SoundFont named by the user is the only one tried: if it fails to load, its problem is
  // returned and the search below is not used as a fallback.
  if (options.soundFont) {
    auto loaded = LoadSoundFont(*options.soundFont, sampleRate);
    if (const std::string* problem = std::get_if<std::string>(&loaded)) {
      return *options.soundFont + ": " + *problem;
    }
    soundFont.emplace(std::move(std::get<LoadedSoundFont>(loaded)));
    return std::nullopt;
  }
  if (auto found = LoadGeneralMidiSoundFont(GeneralMidiSoundFontCandidates(), sampleRate)) {
    soundFont.emplace(std::move(*found));
    return std::nullopt;
  }
  return DisplayName(firstAudio) +
         ": no General MIDI SoundFont found; install one (e.g. timgm6mb-soundfont) or pass "
         "--soundfont PATH";
}

// Every target with its format and recording settings, or the message for the first bad one.
std::optional<std::string> PlanTargets(const Options& options, std::vector<Target>& targets) {
  for (const std::string& path : options.files) {
    std::optional<ExportFormat> format = FormatOf(path);
    // What the path itself tells wins; options.format only fills in where FormatOf finds nothing,
    // as it may for a name without an ending.
    if (!format) {
      format = options.format;
    }
    if (!format) {
      return DisplayName(path) +
             ": unknown file type (use .mid, .wav, .flac, .ogg, .opus, .mp3, .svg, .html, "
             ".musicxml, .mxl or .pdf, or --format)";
    }
    Target target{path, *format, {}};
    if (IsAudio(*format)) {
      const AudioContainer container = ContainerOf(*format);
      target.audio.sampleRate = options.sampleRate.value_or(DefaultSampleRate(container));
      if (auto problem = SampleRateProblem(container, target.audio.sampleRate)) {
        return DisplayName(path) + ": " + *problem;
      }
      // Switching normalizing off wins over a given loudness. With normalizing on and no loudness
      // given, the default of AudioSettings stays.
      if (!options.normalize) {
        target.audio.loudnessLufs.reset();
      } else if (options.loudness) {
        target.audio.loudnessLufs = *options.loudness;
      }
    }
    targets.push_back(target);
  }
  return std::nullopt;
}

int Export(const Options& options) {
  std::vector<Target> targets;
  if (auto problem = PlanTargets(options, targets)) {
    return Fail(*problem);
  }
  std::optional<SoundFontSynths> soundFont;
  const auto firstAudio = std::find_if(targets.begin(), targets.end(),
                                       [](const Target& t) { return IsAudio(t.format); });
  // A SoundFont that is asked for is checked even when no recording needs it.
  if (firstAudio != targets.end() || options.soundFont) {
    const bool recording = firstAudio != targets.end();
    // Without a recording this block runs only because options.soundFont is set, and
    // ChooseSoundFont then returns before it would use the name.
    const std::string name = recording ? firstAudio->path : "";
    const double sampleRate = recording ? firstAudio->audio.sampleRate : AUDIO_SAMPLE_RATE;
    if (auto problem = ChooseSoundFont(options, name, sampleRate, soundFont)) {
      return Fail(*problem);
    }
  }

  // The engraver is needed by the PDF alone, and looked for before anything is written.
  const Song song = BuildFullOrchestra();
  SongScore score{song, std::nullopt, std::nullopt};
  const auto firstPdf = std::find_if(targets.begin(), targets.end(),
                                     [](const Target& t) { return t.format == ExportFormat::Pdf; });
  // The order of the two conditions matters: FindEngraver is called only when a PDF is among the
  // targets, and its answer is stored in score for the filler.
  if (firstPdf != targets.end() && !(score.engraver = FindEngraver())) {
    return Fail(DisplayName(firstPdf->path) + ": the PDF score needs LilyPond; install the " +
                ENGRAVER_PACKAGE + " package");
  }

  // Must come before the first WriteTarget, or a signal during that write could leave a named
  // temporary file behind.
  RemoveTemporaryOnSignals();
  const std::vector<MidiEvent> events = BuildEvents(song);
  // Targets are written in the order given and the first failure ends the run; files finished
  // before it stay in place.
  for (const Target& target : targets) {
    try {
      const FileFiller filler =
          FillerFor(target, events, soundFont ? &*soundFont : nullptr, score);
      if (auto problem = WriteTarget(target.path, filler)) {
        return Fail(DisplayName(target.path) + ": " + *problem);
      }
    } catch (const std::exception& error) {
      return Fail(DisplayName(target.path) + ": " + error.what(), EXIT_INTERNAL);
    }
  }
  return 0;
}

// Prints the text on standard output; a stream that is closed or full is a failure.
int PrintOrFail(const std::string& text) {
  // Cleared so that an old error from an earlier call is not reported as the reason for this one.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Output is buffered, so a full disk may show up only at the flush. The flush stands first in
  // the condition and therefore runs even after a short write.
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
    // Saved at once, since building the message could change errno.
    const int error = errno;
    return Fail(std::string("cannot write to standard output: ") +
                (error != 0 ? std::strerror(error) : "write error"));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  // A bad command line is reported even when help or the version was asked for as well.
  if (options.error) {
    return Fail(*options.error);
  }
  if (options.help) {
    return PrintOrFail(UsageText());
  }
  if (options.version) {
    return PrintOrFail(std::string("velmora-export ") + VELMORA_EXPORT_VERSION + "\n");
  }
  return Export(options);
}
