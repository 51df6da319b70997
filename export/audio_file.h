#pragma once

#include <optional>
#include <string>
#include <vector>

#include "export/audio_render.h"
#include "sequencer/sequencer.h"

enum class AudioContainer { Wav, Flac };

// Renders the list with the SoundFont and writes it to the open file `fd` as 16-bit stereo at
// 44.1 kHz, through libsndfile. Nothing on success, otherwise the reason it failed. Leaves `fd`
// open.
std::optional<std::string> WriteAudioFile(int fd, AudioContainer container,
                                          const std::vector<MidiEvent>& events,
                                          const std::string& soundFontPath,
                                          const RenderProgress& progress);
