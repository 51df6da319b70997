#pragma once

#include <optional>
#include <string>
#include <vector>

#include "export/audio/audio_file.h"
#include "export/audio/audio_render.h"
#include "export/song/web_page.h"
#include "sequencer/sequencer.h"

// The page carries its recording as Opus, which every current browser plays.
inline constexpr AudioContainer PAGE_AUDIO_CONTAINER = AudioContainer::Opus;

// The page's recording, rendered, mastered and encoded by the exporter's own audio writer with
// `settings` into an unnamed file in memory, and read back. Nothing on success (`audio` filled),
// otherwise the reason.
std::optional<std::string> RecordForPage(const std::vector<MidiEvent>& events,
                                         SoundFontSynths& soundFont, const RenderProgress& progress,
                                         const AudioSettings& settings, PageAudio& audio);
