#pragma once

#include <optional>
#include <string>
#include <vector>

#include "export/audio_render.h"
#include "export/web_page.h"
#include "sequencer/sequencer.h"

// The page's recording, rendered and written by the exporter's own audio writer into an unnamed
// file in memory and read back. Nothing on success (`audio` filled), otherwise the reason.
std::optional<std::string> RecordForPage(const std::vector<MidiEvent>& events,
                                         const std::string& soundFontPath,
                                         const RenderProgress& progress, PageAudio& audio);
