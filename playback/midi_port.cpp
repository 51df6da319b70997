#include "playback/midi_port.h"

#include "arranger/midi.h"
#include "playback/send_gate.h"

#ifdef _WIN32
#include "playback/console_stop.h"
#endif

HMIDIOUT hMidi = nullptr;

namespace {

SendGate portGate;

DWORD PackBytes(uint8_t status, uint8_t data1, uint8_t data2) {
  return static_cast<DWORD>(status) | (static_cast<DWORD>(data1) << 8) |
         (static_cast<DWORD>(data2) << 16);
}

}  // namespace

bool OpenMidi() {
  const bool opened = midiOutOpen(&hMidi, MIDI_MAPPER, 0, 0, CALLBACK_NULL) == MMSYSERR_NOERROR;
#ifdef _WIN32
  // A synthesizer outside the process would otherwise keep sounding the notes of the moment.
  if (opened) {
    ResetMidiWhenConsoleStops();
  }
#endif
  return opened;
}

void ResetMidiOnStop() {
  midiOutReset(hMidi);
}

void SilenceStoppedPort() {
  for (int32_t channel = 0; channel < CHANNEL_COUNT; ++channel) {
    for (const uint8_t controller : STOP_SILENCING_CONTROLLERS) {
      midiOutShortMsg(hMidi,
                      PackBytes(static_cast<uint8_t>(CONTROL_CHANGE | channel), controller, 0));
    }
  }
}

void CloseMidi() {
  midiOutClose(hMidi);
}

void StopSending() {
  CloseGate(portGate);
}

void SendShortMessage(DWORD message) {
  PassGate(portGate, hMidi, message);
}

void Send(uint8_t status, uint8_t data1, uint8_t data2) {
  SendShortMessage(PackBytes(status, data1, data2));
}

DWORD PackShortMessage(const MidiEvent& event) {
  // The channel is joined in as unsigned bits so that an odd (negative) channel is still defined.
  const auto statusByte = static_cast<uint8_t>(static_cast<uint32_t>(event.status) |
                                               static_cast<uint32_t>(event.channel));
  return PackBytes(statusByte, event.data1, event.data2);
}
