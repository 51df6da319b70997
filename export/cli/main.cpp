// velmora-export: writes the arranged song as a MIDI file, an audio recording, a piano roll, a
// web page that plays it, or its score.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arranger/arranger.h"
#include "export/audio/audio_file.h"
#include "export/audio/recordings.h"
#include "export/audio/side_by_side.h"
#include "export/cli/command_line.h"
#include "export/cli/formats.h"
#include "export/cli/progress_line.h"
#include "export/files/replace_file.h"
#include "export/result.h"
#include "export/score/engrave.h"
#include "export/score/score.h"
#include "export/soundfont/presets_played.h"
#include "export/soundfont/soundfont_cut.h"
#include "sequencer/sequencer.h"
#include "synth/soundfont.h"

namespace {

constexpr int EXIT_BAD_INPUT = 2;
constexpr int EXIT_INTERNAL = 1;

struct Target {
  std::string path;
  const FormatEntry* format;
  std::optional<RecordingRequest> recording;
  bool gainRender = false;                 // a page's own render, only to find its gain
  int32_t sampleRate = AUDIO_SAMPLE_RATE;  // of the render, for a recording or a gain render
};

bool NeedsSoundFont(const Target& target) {
  return IsAudio(target.format->format);
}

bool PlaysOnItsOwn(const Target& target) {
  return target.format->ownSynthesizer;
}

bool Renders(const Target& target) {
  return target.recording.has_value() || target.gainRender;
}

int Fail(const std::string& message, int status = EXIT_BAD_INPUT) {
  std::cerr << "velmora-export: " << message << '\n';
  return status;
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int TerminalColumns() {
  struct winsize size {};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::string DisplayName(const std::string& path) {
  return path == STANDARD_OUTPUT ? "standard output" : path;
}

// A percentage on one rewritten line, only for a person watching a terminal. What writing it
// answers is not read: a progress line that cannot be shown fails nothing the call makes.
RenderProgress ProgressFor(const std::string& name) {
  if (!StderrIsTerminal()) {
    return [](double) {};
  }
  return [name, shown = -1](double done) mutable {
    const int percent = static_cast<int>(done * 100);
    if (percent != shown) {
      shown = percent;
      std::fprintf(stderr, "\r%s", ProgressLine(name, percent, TerminalColumns()).c_str());
    }
  };
}

void ClearProgress() {
  if (StderrIsTerminal()) {
    std::fputs("\r\033[K", stderr);
  }
}

// The recordings of the call, made when the first target that needs the synthesizer is written:
// every recording at one sample rate comes from one render, metered once, encoded side by side,
// and the renders of the call's rates run side by side too. A page takes the mastering gain of
// the call's first recording, or of a render of its own when the call makes none.
class CallRecordings {
 public:
  CallRecordings(const std::vector<Target>& targets, const std::vector<MidiEvent>& events,
                 SoundFontSynths* soundFont, std::optional<double> loudnessLufs)
      : targets_(targets), events_(events), soundFont_(soundFont), loudnessLufs_(loudnessLufs) {}

  // The bytes of target `index`'s recording, handed over (each target takes its own once), or
  // the reason there are none.
  Result<std::string> Take(size_t index) {
    Result<Recordings>& made = MadeAt(targets_[index].sampleRate);
    if (!made.ok()) {
      return made.failure();
    }
    return std::move(made.value().files[FilePosition(index)]);
  }

  // The gain that masters the call's render, for a page, or the reason there is none.
  Result<double> PageGainDb() {
    if (!loudnessLufs_) {
      return 0.0;
    }
    const auto rendered = std::find_if(targets_.begin(), targets_.end(),
                                       [](const Target& t) { return t.recording.has_value(); });
    const auto own = std::find_if(targets_.begin(), targets_.end(), Renders);
    const Result<Recordings>& made =
        MadeAt((rendered != targets_.end() ? rendered : own)->sampleRate);
    if (!made.ok()) {
      return made.failure();
    }
    return made.value().gainDb;
  }

 private:
  Result<Recordings>& MadeAt(int32_t rate) {
    if (made_.empty()) {
      MakeAll();
    }
    return made_.at(rate);
  }

  // The sample rates the call needs the synthesizer at, each once.
  std::vector<int32_t> Rates() const {
    std::vector<int32_t> rates;
    for (const Target& target : targets_) {
      if (Renders(target) &&
          std::find(rates.begin(), rates.end(), target.sampleRate) == rates.end()) {
        rates.push_back(target.sampleRate);
      }
    }
    return rates;
  }

  // Where target `index`'s file is among the files made at its rate.
  size_t FilePosition(size_t index) const {
    size_t position = 0;
    for (size_t i = 0; i < index; ++i) {
      const bool sameRate = targets_[i].sampleRate == targets_[index].sampleRate;
      position += sameRate && targets_[i].recording ? 1 : 0;
    }
    return position;
  }

  void MakeAll() {
    const std::vector<int32_t> rates = Rates();
    std::string names;
    for (const Target& target : targets_) {
      if (Renders(target)) {
        names += (names.empty() ? "" : ", ") + DisplayName(target.path);
      }
    }
    // One progress line for all the renders: the mean of their shares done.
    const RenderProgress shown = ProgressFor(names);
    std::mutex progressMutex;
    std::vector<double> shares(rates.size(), 0.0);
    std::vector<std::optional<Result<Recordings>>> made(rates.size());
    // The cores shared out between the renders, so that FluidSynth's own threads do not wait
    // on each other's (the encoders need no such care).
    const int coresEach = std::max(1, RenderCores() / static_cast<int>(rates.size()));
    SideBySide(rates.size(), RenderCores(), [&](size_t i) {
      const RenderProgress told = [&, i](double done) {
        const std::lock_guard lock(progressMutex);
        shares[i] = done;
        shown(std::accumulate(shares.begin(), shares.end(), 0.0) /
              static_cast<double>(shares.size()));
      };
      made[i].emplace(Make(rates[i], told, coresEach));
    });
    ClearProgress();
    for (size_t i = 0; i < rates.size(); ++i) {
      made_.emplace(rates[i], std::move(*made[i]));
    }
  }

  Result<Recordings> Make(int32_t rate, const RenderProgress& progress, int cpuCores) {
    std::vector<RecordingRequest> requests;
    for (const Target& target : targets_) {
      if (target.sampleRate == rate && target.recording) {
        requests.push_back(*target.recording);
      }
    }
    return MakeRecordings(events_, *soundFont_, rate, loudnessLufs_, requests, progress, cpuCores);
  }

  const std::vector<Target>& targets_;
  const std::vector<MidiEvent>& events_;
  SoundFontSynths* soundFont_;
  std::optional<double> loudnessLufs_;
  std::map<int32_t, Result<Recordings>> made_;
};

// The song's score, made once and only when a target asks for it.
struct SongScore {
  const Arrangement& arrangement;
  std::optional<Score> score;

  const Score& Get() {
    if (!score) {
      score = BuildScore(arrangement);
    }
    return *score;
  }
};

// What fills target `index`'s file: its format's bytes, written whole.
FileFiller FillerFor(size_t index, const Target& target, const Song& song,
                     const std::vector<MidiEvent>& events, CallRecordings& recordings,
                     SongScore& score, const std::string& pageSoundFont) {
  return [=, &song, &events, &recordings, &score, &pageSoundFont](int fd) -> Result<void> {
    const WriterInputs inputs{song,
                              events,
                              [&score]() -> const Score& { return score.Get(); },
                              [&recordings, index] { return recordings.Take(index); },
                              [&recordings] { return recordings.PageGainDb(); },
                              pageSoundFont};
    const Result<std::string> bytes = target.format->write(inputs);
    if (!bytes.ok()) {
      return bytes.failure();
    }
    return WriteAll(fd, bytes.value());
  };
}

// The SoundFont the recordings use, or the message saying why there is none. It is checked by
// loading it at `sampleRate`, the first recording's, which then plays on that synthesizer.
Result<LoadedSoundFont> ChooseSoundFont(const Options& options, const std::string& firstAudio,
                                        double sampleRate) {
  if (options.soundFont) {
    // The synthesizer layer, shared with the player, gives its reason as a variant.
    auto loaded = LoadSoundFont(*options.soundFont, sampleRate, RenderCores());
    if (const std::string* problem = std::get_if<std::string>(&loaded)) {
      return Failure{*options.soundFont + ": " + *problem};
    }
    return std::move(std::get<LoadedSoundFont>(loaded));
  }
  if (auto found =
          LoadGeneralMidiSoundFont(GeneralMidiSoundFontCandidates(), sampleRate, RenderCores())) {
    return std::move(*found);
  }
  return Failure{DisplayName(firstAudio) +
                 ": no General MIDI SoundFont found; install one (e.g. timgm6mb-soundfont) or "
                 "pass --soundfont PATH"};
}

// Every target with its format and recording, or the message for the first bad one. A sample
// rate that a recording's container cannot take gives way to the nearest one it can.
Result<std::vector<Target>> PlanTargets(const Options& options) {
  std::vector<Target> targets;
  for (const std::string& path : options.files) {
    std::optional<ExportFormat> format = FormatOf(path);
    if (!format) {
      format = options.format;
    }
    if (!format) {
      return Failure{DisplayName(path) + ": unknown file type (use " + SuggestedExtensions() +
                     ", or --format)"};
    }
    const FormatEntry& entry = EntryOf(*format);
    Target target{path, &entry, std::nullopt};
    if (entry.recording) {
      target.recording = RecordingRequest{*entry.recording};
    }
    if (target.recording) {
      const AudioContainer container = target.recording->container;
      target.sampleRate = options.sampleRate ? NearestSampleRate(container, *options.sampleRate)
                                             : DefaultSampleRate(container);
    }
    targets.push_back(target);
  }
  // A page whose call makes no recording finds the mastering gain with a render of its own.
  const bool recorded = std::any_of(targets.begin(), targets.end(),
                                    [](const Target& t) { return t.recording.has_value(); });
  for (Target& target : targets) {
    if (PlaysOnItsOwn(target) && !recorded && options.normalize) {
      target.gainRender = true;
      target.sampleRate = GAIN_RENDER_SAMPLE_RATE;
    }
  }
  return targets;
}

// The SoundFont cut down to what the song plays on it, for the page, or the reason it cannot be.
Result<CutSoundFont> PageSoundFont(const std::vector<MidiEvent>& events,
                                   const std::string& soundFontPath) {
  const Result<std::vector<PresetNotes>> presets = PresetsPlayed(events, soundFontPath);
  if (!presets.ok()) {
    return presets.failure();
  }
  const Result<SoundFontSource> source = FileSource(soundFontPath);
  if (!source.ok()) {
    return source.failure();
  }
  return CutSoundFontFor(source.value(), presets.value());
}

int Export(const Options& options) {
  const Result<std::vector<Target>> planned = PlanTargets(options);
  if (!planned.ok()) {
    return Fail(planned.error());
  }
  const std::vector<Target>& targets = planned.value();
  std::optional<SoundFontSynths> soundFont;
  const auto firstAudio = std::find_if(targets.begin(), targets.end(), NeedsSoundFont);
  const auto firstRender = std::find_if(targets.begin(), targets.end(), Renders);
  // A SoundFont that is asked for is checked even when no recording needs it. It is checked at
  // the rate of the first render, which then plays on the synthesizer it was checked with.
  if (firstAudio != targets.end() || options.soundFont) {
    const std::string name = firstAudio != targets.end() ? firstAudio->path : "";
    const double sampleRate =
        firstRender != targets.end() ? firstRender->sampleRate : AUDIO_SAMPLE_RATE;
    Result<LoadedSoundFont> chosen = ChooseSoundFont(options, name, sampleRate);
    if (!chosen.ok()) {
      return Fail(chosen.error());
    }
    soundFont.emplace(std::move(chosen).value());
  }

  // The engraver is needed by the PDF alone, and looked for before anything is written.
  const Arrangement arrangement = ArrangeFullOrchestra();
  const Song& song = arrangement.song;
  SongScore score{arrangement, std::nullopt};
  const auto firstPdf = std::find_if(targets.begin(), targets.end(),
                                     [](const Target& t) { return t.format->engraved; });
  if (firstPdf != targets.end() && !EngraverInstalled()) {
    return Fail(DisplayName(firstPdf->path) + ": the PDF score needs LilyPond; install the " +
                ENGRAVER_PACKAGE + " package");
  }

  RemoveTemporaryOnSignals();
  const std::vector<MidiEvent> events = BuildEvents(song);
  // The page's SoundFont is cut before anything is written: a damaged one stops the call.
  std::string pageSoundFont;
  if (std::any_of(targets.begin(), targets.end(), PlaysOnItsOwn)) {
    Result<CutSoundFont> cut = PageSoundFont(events, soundFont->Path());
    if (!cut.ok()) {
      return Fail(soundFont->Path() + ": " + cut.error());
    }
    pageSoundFont = std::move(cut).value().bytes;
  }
  const std::optional<double> loudnessLufs =
      options.normalize ? std::optional(options.loudness.value_or(DEFAULT_LOUDNESS_LUFS))
                        : std::nullopt;
  CallRecordings recordings(targets, events, soundFont ? &*soundFont : nullptr, loudnessLufs);
  for (size_t i = 0; i < targets.size(); ++i) {
    const Target& target = targets[i];
    // What is thrown is a broken rule of the program's own (a song a writer cannot hold) or the
    // standard library's (no memory): a fault of the program, not of the call, and said as one.
    try {
      const FileFiller filler =
          FillerFor(i, target, song, events, recordings, score, pageSoundFont);
      if (const Result<void> written = WriteTarget(target.path, filler); !written.ok()) {
        return Fail(DisplayName(target.path) + ": " + written.error());
      }
    } catch (const std::exception& error) {
      return Fail(DisplayName(target.path) + ": " + error.what(), EXIT_INTERNAL);
    }
  }
  return 0;
}

// Prints the text on standard output; a stream that is closed or full is a failure.
int PrintOrFail(const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written || std::ferror(stdout)) {
    const int error = errno;
    return Fail(std::string("cannot write to standard output: ") +
                (error != 0 ? std::strerror(error) : "write error"));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Result<Options> parsed = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) {
    return Fail(parsed.error());
  }
  const Options& options = parsed.value();
  if (options.help) {
    return PrintOrFail(UsageText());
  }
  if (options.version) {
    return PrintOrFail(std::string("velmora-export ") + VELMORA_EXPORT_VERSION + "\n");
  }
  return Export(options);
}
