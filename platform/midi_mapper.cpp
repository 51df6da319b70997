// The Linux stand-in for the Windows MIDI mapper: it opens the first route that works, a
// synthesizer port on the ALSA sequencer or else the embedded FluidSynth, and prints nothing.

#include <alsa/asoundlib.h>
#include <fluidsynth.h>

#include <variant>

#include "platform/alsa_route.h"
#include "platform/fluid_route.h"
#include "platform/quiet_stderr.h"
#include "platform/short_message.h"
#include "platform/windows_midi.h"
#include "synth/synth.h"

struct HMIDIOUT__ {
  std::variant<AlsaRoute, FluidRoute> route;
};

namespace {

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// The console carries the program's own texts only, so the libraries' messages go nowhere.
void SilenceLibraries() {
  snd_lib_error_set_handler(&IgnoreAlsaError);
  SilenceFluidSynth();
}

HMIDIOUT OpenFirstRoute() {
  const QuietStandardError quiet;
  if (std::optional<AlsaRoute> alsa = OpenAlsaRoute()) {
    return new HMIDIOUT__{*alsa};
  }
  if (std::optional<FluidRoute> fluid = OpenFluidRoute()) {
    return new HMIDIOUT__{*fluid};
  }
  return nullptr;
}

void CloseRoute(const AlsaRoute& route) {
  CloseAlsaRoute(route);
}
void CloseRoute(const FluidRoute& route) {
  CloseFluidRoute(route);
}

void Deliver(const AlsaRoute& route, const ChannelMessage& message) {
  SendToAlsa(route, message);
}
void Deliver(const FluidRoute& route, const ChannelMessage& message) {
  PlayOnSynth(route.synth, message);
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
  HMIDIOUT opened = OpenFirstRoute();
  if (opened == nullptr) {
    return MMSYSERR_NODRIVER;
  }
  *handle = opened;
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, DWORD message) {
  if (handle == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  const ChannelMessage unpacked = UnpackShortMessage(message);
  std::visit([&unpacked](const auto& route) { Deliver(route, unpacked); }, handle->route);
  return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT handle) {
  if (handle == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  std::visit([](const auto& route) { CloseRoute(route); }, handle->route);
  delete handle;
  return MMSYSERR_NOERROR;
}
