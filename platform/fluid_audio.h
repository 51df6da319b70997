#pragma once

#include <fluidsynth.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
  // What a driver's callback renders for. Each driver has a number; only the current one renders
  // the synthesizer, so a driver given up on renders silence should it ever call back again.
  struct Rendering {
    FluidAudio* audio;
    std::shared_ptr<std::atomic<uint64_t>> current;
    uint64_t number;
  };
  struct Driver {
    fluid_audio_driver_t* driver;
    std::unique_ptr<Rendering> rendering;
    size_t choice;  // which of the drivers it is
  };

  FluidAudio(fluid_settings_t* settings, fluid_synth_t* synth);

  static int Render(void* rendering, int frames, int effectCount, float* effects[], int outputCount,
                    float* outputs[]);
  std::optional<Driver> OpenFlowingDriver(std::chrono::milliseconds readyWithin);
  // Retires a driver: it no longer renders, and it is closed on a thread of its own, because a
  // driver whose thread hangs inside its audio library cannot be closed at all (then it stays).
  void GiveUp(Driver driver);
  void Watch();
  // Sleeps for `duration` or until the destructor asks the watchdog to stop; false then.
  bool Rest(std::chrono::milliseconds duration);

  fluid_settings_t* settings_;
  fluid_synth_t* synth_;
  std::vector<size_t> driverOrder_;  // the drivers to try, in order
  std::optional<Driver> driver_;     // the opener's, then the watchdog's alone
  std::shared_ptr<std::atomic<uint64_t>> currentDriver_ =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> periodsRendered_{0};

  std::mutex mutex_;
  std::condition_variable stopRequested_;
  bool stopping_ = false;
  std::thread watchdog_;
};
