#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arranger/song.h"
#include "export/song/piano_roll.h"

// A file the page offers for download, carried inside it.
struct PageDownload {
  std::string fileName;  // e.g. "velmora.mid"
  std::string label;     // e.g. "MIDI file"
  std::string mediaType;
  std::string bytes;
};

struct PageContent {
  std::vector<PageDownload> downloads;
  // The score as MusicXML, which the page draws in its score view and offers as a download; a
  // page without it has the roll alone.
  std::string scoreMusicXml;
  // The SoundFont the page's own synthesizer plays the song with (SoundFont 2 bytes, cut down to
  // what the song plays), and the gain in dB that masters the call's render, so that the page at
  // full volume is the song at its mastered level.
  std::string soundFont;
  double gainDb = 0.0;
};

// The name the page's MusicXML download is saved as, and the media type of its data: URI.
inline constexpr std::string_view PAGE_SCORE_FILE_NAME = "velmora.musicxml";
inline constexpr std::string_view PAGE_SCORE_MEDIA_TYPE = "application/vnd.recordare.musicxml+xml";

// Bytes as base64 (the standard alphabet, padded with '='), as a data: URI carries them.
std::string Base64(std::string_view bytes);

// Bytes in the zlib format (RFC 1950), as the browser's DecompressionStream("deflate") reads it.
std::string ZlibCompressed(std::string_view bytes);

// The song as one self-contained HTML page that a musician can practise with:
// - the controls in one row: play/pause (and the space bar), the time and the bar and beat (which
//   stop at the song's last bar, the recording's tail being no bar of its own), and the loop;
// - a synthesizer of the page's own (FluidSynth in WebAssembly, in an audio worklet) that plays the
//   song's own events (BuildEvents) with the SoundFont the page carries, at any tempo from a
//   quarter to one and a half times the song's, with a metronome and a count-in;
// - a mixer, one row per instrument in score order (InstrumentsInScoreOrder) with mute, solo and
//   volume, and the metronome's volume, and links that download the files the page was made from
//   (data: URIs);
// - the piano roll twice, drawn wide for a screen and narrow (more systems of fewer bars) for a
//   phone, one shown by the width of the window, each with a playhead that follows the sound and
//   the notes under it lit; a click or a touch on a roll moves there, and a drag across the bar
//   numbers (or a shift-click on a second bar) loops whole bars, repeating without a gap;
// - with the score's MusicXML, a switch to the engraved score, drawn in the browser by a score
//   library the page carries (compressed, as is the MusicXML), with a cursor that follows the
//   sound and a click on a note that moves there, and the MusicXML as a download.
// The song loops as a whole by default, as the program plays it. A content security policy lets
// the page fetch nothing from anywhere.
std::string BuildWebPage(const Song& song, const RollHeading& heading, const PageContent& content);
