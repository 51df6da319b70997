/*
 * Finds an installed SoundFont by trying to open each candidate path in order of preference.
 */
#include "platform/soundfont.h"

#include <fstream>

std::vector<std::string> GeneralMidiSoundFontCandidates() {
  static const char* const folders[] = {"/usr/share/sounds/sf2", "/usr/share/soundfonts",
                                        "/usr/local/share/soundfonts"};
  static const char* const names[] = {"default-GM.sf2", "default.sf2", "FluidR3_GM.sf2",
                                      "TimGM6mb.sf2"};
  std::vector<std::string> candidates;
  // Names are the outer loop, so a better name in any folder beats a lesser one: default-GM.sf2 is
  // tried in all three folders before default.sf2.
  for (const char* name : names) {
    for (const char* folder : folders) {
      candidates.push_back(std::string(folder) + "/" + name);
    }
  }
  return candidates;
}

std::optional<std::string> FindGeneralMidiSoundFont() {
  for (const std::string& path : GeneralMidiSoundFontCandidates()) {
    if (std::ifstream(path, std::ios::binary).good()) {
      return path;
    }
  }
  return std::nullopt;
}
