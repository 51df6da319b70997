// Opens the MIDI mapper, announces itself, arranges the tune once and plays it over and over
// until the process is ended from outside.

#include <string_view>

#include "arranger/arranger.h"
#include "playback/console_text.h"
#include "playback/midi_port.h"
#include "playback/player.h"

namespace {

// The console texts, as the code page 936 bytes they are written in (and shown converted on a
// terminal).
constexpr std::string_view CANNOT_OPEN_TEXT =
    "\xCE\xDE\xB7\xA8\xB4\xF2\xBF\xAA"
    " MIDI "
    "\xC9\xE8\xB1\xB8";
constexpr std::string_view BANNER_TEXT =
    "\xC8\xAB\xC0\xD6\xC6\xF7\xBD\xBB\xCF\xEC\xC0\xD6\xB0\xE6\xA1\xB6"
    "Velmora"
    "\xA1\xB7\xB2\xA5\xB7\xC5\xD6\xD0"
    "...";

}  // namespace

int main() {
  if (!OpenMidi()) {
    WriteConsoleLine(ConsoleStream::STANDARD_ERROR, CANNOT_OPEN_TEXT);
    return 1;
  }
  // Flushed before the arrangement starts, so the banner shows at once.
  WriteConsoleLine(ConsoleStream::STANDARD_OUTPUT, BANNER_TEXT);

  const Song song = BuildFullOrchestra();
  for (;;) {
    PlaySong(song);
  }
}
