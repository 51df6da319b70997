#pragma once

#include <fluidsynth.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// The embedded synthesizer's way to the loudspeakers: a FluidSynth audio driver that renders the
// synthesizer, and a watchdog thread that reopens the driver when the audio server goes away and
// comes back. Only the driver is ever replaced; the synthesizer, with every channel's program and
// volume, stays as it is, and messages go on reaching it directly (its calls are thread-safe).
class FluidAudio {
 public:
  // Returns once audio is flowing: the server has taken the first periods and asks for more, so
  // whatever the synthesizer is told from now on is heard. Nothing when no driver gets there
  // within a few seconds.
  static std::unique_ptr<FluidAudio> Start(fluid_settings_t* settings, fluid_synth_t* synth);

  // Stops the watchdog, then the driver. The synthesizer and settings stay the caller's.
  ~FluidAudio();
  FluidAudio(const FluidAudio&) = delete;
  FluidAudio& operator=(const FluidAudio&) = delete;

 private:
  FluidAudio(fluid_settings_t* settings, fluid_synth_t* synth);

  static int Render(void* self, int frames, int effectCount, float* effects[], int outputCount,
                    float* outputs[]);
  fluid_audio_driver_t* OpenFlowingDriver(std::chrono::milliseconds readyWithin);
  void Watch();
  // Sleeps for `duration` or until the destructor asks the watchdog to stop; false then.
  bool Rest(std::chrono::milliseconds duration);

  fluid_settings_t* settings_;
  fluid_synth_t* synth_;
  fluid_audio_driver_t* driver_ = nullptr;  // the opener's, then the watchdog's alone
  std::atomic<uint64_t> periodsRendered_{0};

  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
  std::thread watchdog_;
};
