/*
 * Renders and encodes a song into an anonymous file in memory, then copies its bytes into the
 * caller's PageAudio. One descriptor serves the whole trip: the audio writer fills it, ReadWhole
 * rewinds and drains it, and its owner closes it on every return path.
 */
#include "export/audio/page_audio.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Closes the descriptor when it goes.
struct OwnedFd {
  explicit OwnedFd(int descriptor) : fd(descriptor) {}
  // A copy would close the same descriptor a second time.
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int fd;
};

std::optional<std::string> ReadWhole(int fd, std::string& bytes) {
  // Writing and reading share one file offset, so without the rewind reading would begin wherever
  // the writer left it.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    return std::string("cannot read the recording back: ") + std::strerror(errno);
  }
  bytes.clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) {
      return std::nullopt;
    }
    if (got < 0) {
      // A signal arrived before any byte was read, so nothing is lost by trying again.
      if (errno == EINTR) {
        continue;
      }
      return std::string("cannot read the recording back: ") + std::strerror(errno);
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<std::string> RecordForPage(const std::vector<MidiEvent>& events,
                                         SoundFontSynths& soundFont, const RenderProgress& progress,
                                         const AudioSettings& settings, PageAudio& audio) {
  const OwnedFd file{memfd_create("velmora-page-recording", MFD_CLOEXEC)};
  if (file.fd < 0) {
    return std::string("cannot make room for the recording: ") + std::strerror(errno);
  }
  // Smaller than an Opus file for keeping: the page is downloaded whole before it plays.
  AudioSettings compact = settings;
  compact.compact = true;
  if (auto problem =
          WriteAudioFile(file.fd, PAGE_AUDIO_CONTAINER, events, soundFont, progress, compact)) {
    return problem;
  }
  // This text has to agree with PAGE_AUDIO_CONTAINER; changing one means changing the other.
  audio.mediaType = "audio/ogg;codecs=opus";
  return ReadWhole(file.fd, audio.bytes);
}
