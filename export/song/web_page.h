#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "arranger/song.h"
#include "export/song/piano_roll.h"

// A recording as the page carries it.
struct PageAudio {
  std::string mediaType;  // e.g. "audio/ogg; codecs=opus"
  std::string bytes;
};

// Bytes as base64 (the standard alphabet, padded with '='), as a data: URI carries them.
std::string Base64(std::string_view bytes);

// The song as one self-contained HTML page: the piano roll inline, the recording in a data: URI
// played by one <audio> element, a play/pause button (and the space bar), a playhead in the roll
// that follows the recording, a click on the roll to jump there, and the notes under the playhead
// lit. A content security policy lets the page fetch nothing from anywhere.
std::string BuildWebPage(const Song& song, const RollHeading& heading, const PageAudio& audio);
