#include "synth/soundfont.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  struct stat info {};
  const bool isDirectory = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  close(fd);
  if (isDirectory) {
    return std::string("cannot read SoundFont: ") + std::strerror(EISDIR);
  }
  return std::nullopt;
}

// FluidSynth would try other instrument formats on anything that is not a SoundFont, and some of
// those loaders print warnings of their own; a look at the RIFF header settles it first.
bool HasSoundFontHeader(const std::string& path) {
  char header[12] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(header, sizeof header);
  return in.gcount() == sizeof header && std::memcmp(header, "RIFF", 4) == 0 &&
         std::memcmp(header + 8, "sfbk", 4) == 0;
}

}  // namespace

std::vector<std::string> GeneralMidiSoundFontCandidates() {
  static const char* const folders[] = {"/usr/share/sounds/sf2", "/usr/share/soundfonts",
                                        "/usr/local/share/soundfonts"};
  static const char* const names[] = {"default-GM.sf2", "default.sf2", "FluidR3_GM.sf2",
                                      "TimGM6mb.sf2"};
  std::vector<std::string> candidates;
  for (const char* name : names) {
    for (const char* folder : folders) {
      candidates.push_back(std::string(folder) + "/" + name);
    }
  }
  return candidates;
}

std::optional<std::string> SoundFontProblem(const std::string& path) {
  if (auto problem = ReadableFileProblem(path)) {
    return problem;
  }
  if (!HasSoundFontHeader(path)) {
    return "not a SoundFont file";
  }
  // The sample rate does not matter for whether the font loads.
  auto loaded = LoadSynth(path, 44100);
  if (const std::string* problem = std::get_if<std::string>(&loaded)) {
    return *problem;
  }
  return std::nullopt;
}

std::optional<std::string> FindGeneralMidiSoundFont() {
  for (const std::string& path : GeneralMidiSoundFontCandidates()) {
    if (!SoundFontProblem(path)) {
      return path;
    }
  }
  return std::nullopt;
}
