#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/result.h"

// A SoundFont 2 cut down to what a song plays: the presets it selects, and within them only the
// zones (and so the samples) that its keys and velocities reach. A synthesizer that plays the song
// with the cut file makes the same voices from the same sample data, generators and modulators as
// with the whole one. The file is the user's, so every size and index in it is checked: a damaged
// one gives a reason, never a read outside it.

// One note-on as a preset's zones see it.
struct KeyVelocity {
  uint8_t key;
  uint8_t velocity;
  friend bool operator==(const KeyVelocity&, const KeyVelocity&) = default;
};

// A preset the song selects (its bank and program number, as the file numbers them) and the notes
// it plays with it. A preset with no notes is kept all the same, so that selecting it finds it.
struct PresetNotes {
  int32_t bank;
  int32_t program;
  std::vector<KeyVelocity> notes;
};

// Where the SoundFont's bytes come from: its size, and a reader of `out.size()` bytes at `offset`
// (false when it cannot).
struct SoundFontSource {
  uint64_t size;
  std::function<bool(uint64_t offset, std::span<char> out)> read;
};

// Bytes in memory as a source; they must outlive it.
SoundFontSource MemorySource(std::string_view bytes);
// The file at `path` as a source, read as it is asked (the sample data of a large SoundFont is
// never read whole), or the reason it cannot be opened.
Result<SoundFontSource> FileSource(const std::string& path);

struct CutSoundFont {
  std::string bytes;  // a SoundFont 2 file (3, keeping their compressed samples, for a version 3)
};

// The SoundFont in `source` cut down to `presets`, or the reason it cannot be read.
Result<CutSoundFont> CutSoundFontFor(const SoundFontSource& source,
                                     const std::vector<PresetNotes>& presets);
