// Any bytes as the SoundFont the page's copy is cut from. The cutter reads the user's file, so
// every input must give a cut or a reason, and nothing outside the input may be read. What it
// cuts it must be able to read again, and the cut of a cut with the same notes is the same file:
// nothing the song reaches is lost, and the renumbering of presets, instruments and samples holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "export/soundfont/soundfont_cut.h"
#include "fuzz/fuzz_check.h"

namespace {

// The General MIDI banks' every preset, with notes across the keyboard at soft, middling and hard
// velocities: whatever presets a small input holds in those banks are cut.
std::vector<PresetNotes> EveryPreset() {
  std::vector<KeyVelocity> notes;
  for (int key = 0; key < 128; key += 3) {
    for (const int velocity : {1, 40, 80, 127}) {
      notes.push_back({static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)});
    }
  }
  std::vector<PresetNotes> presets;
  for (const int bank : {0, 128}) {
    for (int program = 0; program < 128; ++program) {
      presets.push_back({bank, program, notes});
    }
  }
  return presets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<PresetNotes> presets = EveryPreset();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const Result<CutSoundFont> cut = CutSoundFontFor(MemorySource(input), presets);
  if (!cut.ok()) {
    Require(!cut.error().empty(), "a refusal gives a reason");
    return 0;
  }
  const std::string& bytes = cut.value().bytes;
  const Result<CutSoundFont> again = CutSoundFontFor(MemorySource(bytes), presets);
  Require(again.ok(), "the cut reads again");
  Require(again.value().bytes == bytes, "the cut of the cut is the cut");
  return 0;
}
