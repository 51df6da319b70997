// The Linux stand-in for the Windows MIDI mapper: it opens the first route that works, a
// synthesizer port on the ALSA sequencer or else the embedded FluidSynth, and prints nothing.
// Once open, a stopping signal first silences the synthesizer (as midiOutReset does), so that a
// synthesizer in another program is not left holding the notes of the moment.

#include <alsa/asoundlib.h>
#include <fluidsynth.h>

#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/alsa_route.h"
#include "platform/fluid_route.h"
#include "platform/quiet_stderr.h"
#include "platform/realtime_priority.h"
#include "platform/short_message.h"
#include "platform/stop_silence.h"
#include "platform/windows_midi.h"
#include "synth/synth.h"

struct HMIDIOUT__ {
  std::variant<std::unique_ptr<AlsaRoute>, FluidRoute> route;
  // Taken for every message, so that once the output is reset for a stop, nothing more is sent.
  std::mutex sending;
  bool silenced = false;
};

namespace {

// The outputs open now, for the silencing thread.
std::mutex openOutputsMutex;
std::vector<HMIDIOUT> openOutputs;

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// The console carries the program's own texts only, so the libraries' messages go nowhere.
void SilenceLibraries() {
  snd_lib_error_set_handler(&IgnoreAlsaError);
  SilenceFluidSynth();
}

void Deliver(const std::unique_ptr<AlsaRoute>& route, const ChannelMessage& message) {
  route->Send(message);
}
void Deliver(const FluidRoute& route, const ChannelMessage& message) {
  PlayOnSynth(route.synth, message);
}

HMIDIOUT OpenFirstRoute() {
  const QuietStandardError quiet;
  if (std::unique_ptr<AlsaRoute> alsa = AlsaRoute::Open()) {
    return new HMIDIOUT__{std::move(alsa), {}, false};
  }
  if (std::optional<FluidRoute> fluid = OpenFluidRoute()) {
    return new HMIDIOUT__{*fluid, {}, false};
  }
  return nullptr;
}

// Sends the silencing messages; when `forGood`, nothing is sent after them.
void ResetOutput(HMIDIOUT output, bool forGood) {
  const std::lock_guard lock(output->sending);
  if (output->silenced) {
    return;
  }
  output->silenced = forGood;
  const std::vector<ChannelMessage> messages = SilencingMessages();
  if (auto* alsa = std::get_if<std::unique_ptr<AlsaRoute>>(&output->route); alsa && forGood) {
    (*alsa)->SendLast(messages);  // nor may a synthesizer that comes later be set up
    return;
  }
  for (const ChannelMessage& message : messages) {
    std::visit([&message](const auto& route) { Deliver(route, message); }, output->route);
  }
}

void SilenceOpenOutputs() {
  const std::lock_guard lock(openOutputsMutex);
  for (const HMIDIOUT output : openOutputs) {
    ResetOutput(output, true);
  }
}

void CloseRoute(std::unique_ptr<AlsaRoute>& route) {
  route.reset();
}
void CloseRoute(FluidRoute& route) {
  CloseFluidRoute(route);
}

}  // namespace

MMRESULT midiOutOpen(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR, DWORD_PTR, DWORD flags) {
  if (handle == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  if (deviceId != MIDI_MAPPER) {
    return MMSYSERR_BADDEVICEID;
  }
  if (flags != CALLBACK_NULL) {
    return MMSYSERR_INVALFLAG;
  }
  SilenceLibraries();
  // The caller is the player: its messages keep their time on a busy machine. Raised before the
  // route opens, so that the audio library's threads started for it inherit the priority (the
  // PulseAudio plugin's own thread, which sends the audio on to the server, would otherwise wait
  // behind a compile and the sound drop out).
  RaiseToRealTimePriority();
  HMIDIOUT opened = OpenFirstRoute();
  if (opened == nullptr) {
    return MMSYSERR_NODRIVER;
  }
  {
    const std::lock_guard lock(openOutputsMutex);
    openOutputs.push_back(opened);
  }
  SilenceBeforeStopping(&SilenceOpenOutputs);
  *handle = opened;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message) {
  if (handle == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  const ChannelMessage unpacked = UnpackShortMessage(message);
  const std::lock_guard lock(handle->sending);
  if (!handle->silenced) {
    std::visit([&unpacked](const auto& route) { Deliver(route, unpacked); }, handle->route);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutReset(HMIDIOUT handle) {
  if (handle == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  ResetOutput(handle, false);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT handle) {
  if (handle == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  {
    const std::lock_guard lock(openOutputsMutex);
    std::erase(openOutputs, handle);
  }
  std::visit([](auto& route) { CloseRoute(route); }, handle->route);
  delete handle;
  return MMSYSERR_NOERROR;
}
