/*
 * Turns a SoundFont path into a loaded synthesizer or a message saying why not. Every load through
 * LoadSoundFont runs cheap checks first, on access and then on the RIFF header, and calls
 * LoadSynth only when both pass. The candidate search tries paths in order and keeps the first
 * success, dropping the messages of the failures. SoundFontSynths::Make skips those checks: it
 * hands over the synthesizer it was given, if that one fits, or calls LoadSynth directly.
 */
#include "synth/soundfont.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <variant>

#include "synth/synth.h"

namespace {

std::optional<std::string> ReadableFileProblem(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::string("cannot read SoundFont: ") + std::strerror(errno);
  }
  // Opening a directory read-only succeeds on Linux, so it has to be ruled out separately; EISDIR
  // keeps the message in the same form as the errno ones.
  struct stat info {};
  const bool isDirectory = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  close(fd);
  if (isDirectory) {
    return std::string("cannot read SoundFont: ") + std::strerror(EISDIR);
  }
  return std::nullopt;
}

// FluidSynth tries its other instrument loaders on anything its SoundFont loader refuses, and
// those print through GLib; a look at the RIFF header settles the usual cases first.
std::optional<std::string> HeaderProblem(const std::string& path) {
  unsigned char header[12] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(header), sizeof header);
  // The count is below 12 for a short file and 0 for one that did not open, so both end here.
  if (in.gcount() != sizeof header || std::memcmp(header, "RIFF", 4) != 0 ||
      std::memcmp(header + 8, "sfbk", 4) != 0) {
    return "not a SoundFont file";
  }
  // The RIFF chunk's size, little-endian, counts everything after its first eight bytes: a file
  // shorter than that was cut short (an interrupted copy or download).
  const uint64_t chunkSize = uint64_t{header[4]} | uint64_t{header[5]} << 8 |
                             uint64_t{header[6]} << 16 | uint64_t{header[7]} << 24;
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  // tellg gives -1 on failure, which must be caught before the cast makes it huge. With a stored
  // size of 1000 the file needs at least 1008 bytes; extra bytes at the end are accepted.
  if (fileSize < 0 || static_cast<uint64_t>(fileSize) < chunkSize + 8) {
    return "SoundFont file cut short";
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> GeneralMidiSoundFontCandidates() {
  static const char* const folders[] = {"/usr/share/sounds/sf2", "/usr/share/soundfonts",
                                        "/usr/local/share/soundfonts"};
  static const char* const names[] = {"default-GM.sf2", "default.sf2", "FluidR3_GM.sf2",
                                      "TimGM6mb.sf2"};
  std::vector<std::string> candidates;
  // Names form the outer loop, so a better name in the last folder still comes before a lesser
  // name in the first.
  for (const char* name : names) {
    for (const char* folder : folders) {
      candidates.push_back(std::string(folder) + "/" + name);
    }
    // Debian's alternative for the compressed default sits in a folder of its own.
    if (std::strcmp(name, "default-GM.sf2") == 0) {
      candidates.push_back("/usr/share/sounds/sf3/default-GM.sf3");
    }
  }
  return candidates;
}

std::variant<LoadedSoundFont, std::string> LoadSoundFont(const std::string& path, double sampleRate,
                                                         int cpuCores) {
  if (auto problem = ReadableFileProblem(path)) {
    return *problem;
  }
  if (auto problem = HeaderProblem(path)) {
    return *problem;
  }
  auto loaded = LoadSynth(path, sampleRate, cpuCores);
  if (std::string* problem = std::get_if<std::string>(&loaded)) {
    return std::move(*problem);
  }
  // Rate and cores are stored with the synthesizer because Make compares them before handing it
  // out.
  return LoadedSoundFont{path, sampleRate, cpuCores, std::move(std::get<LoadedSynth>(loaded))};
}

std::optional<std::string> SoundFontProblem(const std::string& path) {
  // The sample rate does not matter for whether the font loads.
  auto loaded = LoadSoundFont(path, 44100);
  if (const std::string* problem = std::get_if<std::string>(&loaded)) {
    return *problem;
  }
  return std::nullopt;
}

std::optional<LoadedSoundFont> LoadGeneralMidiSoundFont(const std::vector<std::string>& candidates,
                                                        double sampleRate, int cpuCores) {
  for (const std::string& path : candidates) {
    auto loaded = LoadSoundFont(path, sampleRate, cpuCores);
    if (LoadedSoundFont* found = std::get_if<LoadedSoundFont>(&loaded)) {
      return std::move(*found);
    }
  }
  return std::nullopt;
}

// Each candidate tried is loaded in full if its checks pass; only the path survives, and the
// synthesizer is freed on return.
std::optional<std::string> FindGeneralMidiSoundFont(const std::vector<std::string>& candidates) {
  if (auto found = LoadGeneralMidiSoundFont(candidates, 44100)) {
    return found->path;
  }
  return std::nullopt;
}

std::optional<std::string> FindGeneralMidiSoundFont() {
  return FindGeneralMidiSoundFont(GeneralMidiSoundFontCandidates());
}

std::variant<LoadedSynth, std::string> SoundFontSynths::Make(double sampleRate, int cpuCores) {
  {
    // The lock covers only the handover, so slow loads on several threads do not wait for each
    // other.
    const std::lock_guard lock(checkedMutex_);
    if (checked_ && checked_->sampleRate == sampleRate && checked_->cpuCores == cpuCores) {
      LoadedSynth synth = std::move(checked_->synth);
      // Emptying the slot makes the handover happen once. If the font was checked at 44100 on one
      // core, a request at 48000 loads afresh and leaves it, the first at 44100 on one core takes
      // it, and the next loads again.
      checked_.reset();
      return synth;
    }
  }
  return LoadSynth(path_, sampleRate, cpuCores);
}
