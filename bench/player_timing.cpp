// How closely the real player and Sleep keep the song's times: a slice of the song's event list
// is played against a platform that timestamps every message.
//
//   player_timing [SECONDS]   plays the song's first SECONDS (default 20; 60 for a whole
//   repetition)
//
// Prints the drift (how much longer the slice lasted than its event times say, as a share of
// them and extrapolated to one repetition), the error of each wait (the gap between two messages
// that have a wait between them, less that wait), how late each message goes out against its
// instant counted from the first (the waits' errors added up, as a synthesizer on the sequencer
// hears them), and the player's CPU time over its wall time. The player runs at the real-time
// priority the mapper gives it where that is permitted; run it under
// `setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice` as root to see it without.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "arranger/arranger.h"
#include "bench/timestamping_platform.h"
#include "playback/midi_port.h"
#include "playback/player.h"
#include "sequencer/sequencer.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  const double sliceSeconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const std::vector<MidiEvent> song = BuildEvents(BuildFullOrchestra());
  const int32_t repetitionMs = song.back().time;
  std::vector<MidiEvent> slice;
  for (const MidiEvent& event : song) {
    if (event.time <= sliceSeconds * 1000) {
      slice.push_back(event);
    }
  }
  if (!OpenMidi() || slice.size() < 2) {
    std::fprintf(stderr, "player_timing: nothing to play\n");
    return 1;
  }
  ReserveStamps(slice.size());

  const double cpuBefore = CpuSeconds();
  const double wallBefore = WallSeconds();
  PlayEvents(slice);
  const double cpu = CpuSeconds() - cpuBefore;
  const double wall = WallSeconds() - wallBefore;

  const std::vector<StampedMessage>& stamps = Stamps();
  const double nominalMs = slice.back().time - slice.front().time;
  const double actualMs =
      static_cast<double>(stamps.back().nanoseconds - stamps.front().nanoseconds) / 1e6;
  const double driftShare = (actualMs - nominalMs) / nominalMs;
  std::vector<double> gapErrorsUs;
  for (std::size_t i = 1; i < slice.size(); ++i) {
    const int32_t wait = slice[i].time - slice[i - 1].time;
    if (wait > 0) {
      const double gapUs =
          static_cast<double>(stamps[i].nanoseconds - stamps[i - 1].nanoseconds) / 1e3;
      gapErrorsUs.push_back(gapUs - wait * 1000.0);
    }
  }

  std::vector<double> latenessMs;
  for (std::size_t i = 0; i < slice.size(); ++i) {
    const double sentMs = static_cast<double>(stamps[i].nanoseconds - stamps[0].nanoseconds) / 1e6;
    latenessMs.push_back(sentMs - (slice[i].time - slice.front().time));
  }

  std::printf("slice: %.1f s of the song's %.3f s repetition, %zu messages, %zu waits\n",
              nominalMs / 1000, repetitionMs / 1000.0, slice.size(), gapErrorsUs.size());
  std::printf("drift: %+.4f %% (%+.1f ms per repetition, extrapolated)\n", driftShare * 100,
              driftShare * repetitionMs);
  std::printf("wait error: p50 %+.0f us, p99 %+.0f us, max %+.0f us\n",
              Percentile(gapErrorsUs, 0.5), Percentile(gapErrorsUs, 0.99),
              Percentile(gapErrorsUs, 1.0));
  std::printf("lateness: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", Percentile(latenessMs, 0.5),
              Percentile(latenessMs, 0.99), Percentile(latenessMs, 1.0));
  std::printf("player CPU: %.3f %% of a core\n", 100 * cpu / wall);
  return 0;
}
