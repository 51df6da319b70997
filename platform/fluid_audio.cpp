#include "platform/fluid_audio.h"

#include <algorithm>

#include "platform/alsa_default.h"
#include "platform/quiet_stderr.h"

namespace {

using std::chrono::milliseconds;

struct DriverChoice {
  const char* name;
  int periodSize;  // frames
  int periods;
  // Callbacks after which the driver's buffer has been filled and the server has taken from it:
  // from then on audio flows, and what the synthesizer is told next is heard.
  uint64_t periodsUntilFlowing;
};

// Both keep the output latency at 1024 frames, 23 ms at 44.1 kHz, and wake up as seldom as that
// allows: the wakeups, not the synthesis, are what costs CPU at FluidSynth's default of 64-frame
// periods. A message takes effect at the start of the next period the driver renders, so the
// period is also how far a note can start late.
constexpr DriverChoice DRIVERS[] = {
    // ALSA's default device, the sound server's plugin on a desktop: four periods of 256 frames.
    // When the server goes away the driver stops calling back, which the watchdog notices.
    {"alsa", 256, 4, 4 + 2},
    // The PulseAudio (or PipeWire) server directly, where ALSA's default device does not lead to
    // it: its stream buffer is one period long, and its thread ends when the server goes away.
    {"pulseaudio", 1024, 2, 1 + 2},
};
constexpr size_t ALSA_DRIVER = 0;
constexpr size_t PULSEAUDIO_DRIVER = 1;

constexpr milliseconds READY_WITHIN{2000};
constexpr milliseconds READY_POLL{2};
// A healthy driver calls back every 23 ms; one that has not for this long has lost its server.
constexpr milliseconds STALL{300};
constexpr milliseconds FIRST_RETRY{100};
constexpr milliseconds LONGEST_RETRY{500};

// Closing prints nothing (the libraries' own logs are silenced), and a close can hang, so it
// runs without keeping standard error quiet.
void DeleteDriver(fluid_audio_driver_t* driver) {
  delete_fluid_audio_driver(driver);
}

}  // namespace

FluidAudio::FluidAudio(fluid_settings_t* settings, fluid_synth_t* synth)
    : settings_(settings), synth_(synth) {}

std::unique_ptr<FluidAudio> FluidAudio::Start(fluid_settings_t* settings, fluid_synth_t* synth) {
  std::unique_ptr<FluidAudio> audio(new FluidAudio(settings, synth));
  // PipeWire's ALSA plugin (FluidSynth 2.3 with PipeWire 0.3.65) does not outlive a restart of
  // PipeWire: the old driver's thread spins and eats memory without end. PipeWire's PulseAudio
  // server does, so there the PulseAudio driver goes first.
  audio->driverOrder_ = AlsaDefaultIsPipeWire()
                            ? std::vector<size_t>{PULSEAUDIO_DRIVER, ALSA_DRIVER}
                            : std::vector<size_t>{ALSA_DRIVER, PULSEAUDIO_DRIVER};
  audio->driver_ = audio->OpenFlowingDriver(READY_WITHIN);
  if (!audio->driver_) {
    return nullptr;
  }
  // The watchdog reopens the driver that played first and no other: the way the sound goes
  // stays the same while the program runs, also while a restarting server is half back.
  audio->driverOrder_ = {audio->driver_->choice};
  audio->watchdog_ = std::thread(&FluidAudio::Watch, audio.get());
  return audio;
}

FluidAudio::~FluidAudio() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopRequested_.notify_all();
  if (watchdog_.joinable()) {
    watchdog_.join();
  }
  if (driver_) {
    DeleteDriver(driver_->driver);
  }
}

int FluidAudio::Render(void* data, int frames, int, float*[], int outputCount, float* outputs[]) {
  const auto* rendering = static_cast<const Rendering*>(data);
  if (outputCount < 2) {
    return FLUID_FAILED;
  }
  if (rendering->current->load(std::memory_order_acquire) != rendering->number) {
    return FLUID_OK;  // a retired driver: the buffers stay silent
  }
  FluidAudio* audio = rendering->audio;
  // Reverb and chorus mixed into the same two buffers, as FluidSynth's own rendering does.
  float* effects[2] = {outputs[0], outputs[1]};
  const int result = fluid_synth_process(audio->synth_, frames, 2, effects, 2, outputs);
  audio->periodsRendered_.fetch_add(1, std::memory_order_relaxed);
  return result;
}

std::optional<FluidAudio::Driver> FluidAudio::OpenFlowingDriver(milliseconds readyWithin) {
  for (const size_t index : driverOrder_) {
    const DriverChoice& choice = DRIVERS[index];
    fluid_settings_setstr(settings_, "audio.driver", choice.name);
    fluid_settings_setint(settings_, "audio.period-size", choice.periodSize);
    fluid_settings_setint(settings_, "audio.periods", choice.periods);
    const uint64_t number = currentDriver_->load() + 1;
    currentDriver_->store(number, std::memory_order_release);
    Driver driver{nullptr, std::make_unique<Rendering>(Rendering{this, currentDriver_, number}),
                  index};
    const uint64_t before = periodsRendered_.load(std::memory_order_relaxed);
    {
      const QuietStandardError quiet;
      driver.driver =
          new_fluid_audio_driver2(settings_, &FluidAudio::Render, driver.rendering.get());
    }
    if (driver.driver == nullptr) {
      continue;
    }
    const auto flowing = [&] {
      return periodsRendered_.load(std::memory_order_relaxed) - before >=
             choice.periodsUntilFlowing;
    };
    const auto deadline = std::chrono::steady_clock::now() + readyWithin;
    bool stopped = false;
    while (!flowing() && std::chrono::steady_clock::now() < deadline) {
      if (!Rest(READY_POLL)) {
        stopped = true;
        break;
      }
    }
    if (flowing()) {
      return driver;
    }
    GiveUp(std::move(driver));
    if (stopped) {
      break;
    }
  }
  return std::nullopt;
}

void FluidAudio::GiveUp(Driver driver) {
  currentDriver_->fetch_add(1, std::memory_order_acq_rel);
  std::thread([retired = std::move(driver)] { DeleteDriver(retired.driver); }).detach();
}

bool FluidAudio::Rest(milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopRequested_.wait_for(lock, duration, [this] { return stopping_; });
}

void FluidAudio::Watch() {
  uint64_t seen = periodsRendered_.load(std::memory_order_relaxed);
  milliseconds retry = FIRST_RETRY;
  for (;;) {
    if (driver_) {
      if (!Rest(STALL)) {
        return;
      }
      const uint64_t now = periodsRendered_.load(std::memory_order_relaxed);
      if (now != seen) {
        seen = now;
        continue;
      }
      // The server is gone (or the driver is stuck): only the driver goes, the synthesizer
      // keeps its state.
      GiveUp(std::move(*driver_));
      driver_.reset();
      retry = FIRST_RETRY;
      continue;
    }
    driver_ = OpenFlowingDriver(READY_WITHIN);
    if (driver_) {
      seen = periodsRendered_.load(std::memory_order_relaxed);
      continue;
    }
    // Waiting for a server: a try now and then, further apart the longer it stays away.
    if (!Rest(retry)) {
      return;
    }
    retry = std::min(retry * 2, LONGEST_RETRY);
  }
}
