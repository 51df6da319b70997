#pragma once

#include <cstdint>

// The MIDI vocabulary the whole program speaks: the arranger, the event list, the platform layer,
// the synthesizer and the exporter all take their numbers from here.

// Channel message kinds: the status byte with its channel bits zero.
inline constexpr uint8_t NOTE_OFF = 0x80;
inline constexpr uint8_t NOTE_ON = 0x90;
inline constexpr uint8_t KEY_PRESSURE = 0xA0;
inline constexpr uint8_t CONTROL_CHANGE = 0xB0;
inline constexpr uint8_t PROGRAM_CHANGE = 0xC0;
inline constexpr uint8_t CHANNEL_PRESSURE = 0xD0;
inline constexpr uint8_t PITCH_BEND = 0xE0;
// The bits of a status byte that carry the kind, and those that carry the channel.
inline constexpr uint8_t STATUS_KIND_BITS = 0xF0;
inline constexpr uint8_t STATUS_CHANNEL_BITS = 0x0F;

// The controller of a channel's volume, and the channel mode messages that silence a channel:
// every sounding note cut at once, and every held key released.
inline constexpr uint8_t CHANNEL_VOLUME = 7;
inline constexpr uint8_t ALL_SOUND_OFF = 120;
inline constexpr uint8_t ALL_NOTES_OFF = 123;
// What a stop sends on every channel, in this order, so that nothing a synthesizer holds goes on
// sounding: every held key released, then every sounding note cut.
inline constexpr uint8_t STOP_SILENCING_CONTROLLERS[] = {ALL_NOTES_OFF, ALL_SOUND_OFF};

// Channels, counted from 0; the General MIDI percussion channel (channel 10 counted from 1) has
// no instrument of its own. (Not MIDI_CHANNELS: ALSA's headers define that as a macro.)
inline constexpr int32_t CHANNEL_COUNT = 16;
inline constexpr int32_t DRUM_CHANNEL = 9;

// A tick is a sixteenth note; sixteen make a bar of 4/4, four a beat (a quarter note).
inline constexpr int32_t BEATS_PER_BAR = 4;
inline constexpr int32_t TICKS_PER_BEAT = 4;
inline constexpr int32_t TICKS_PER_BAR = BEATS_PER_BAR * TICKS_PER_BEAT;

// Whether a channel message of this kind and second data byte lets a key go: a note-off, or a
// note-on of velocity 0, which MIDI reads as a note-off. Only the other note-ons strike a key.
constexpr bool ReleasesKey(uint8_t kind, uint8_t data2) {
  return kind == NOTE_OFF || (kind == NOTE_ON && data2 == 0);
}
constexpr bool StrikesKey(uint8_t kind, uint8_t data2) {
  return kind == NOTE_ON && !ReleasesKey(kind, data2);
}

// The General MIDI programs of the ensemble (0-based).
inline constexpr int32_t GM_ACOUSTIC_GRAND_PIANO = 0;
inline constexpr int32_t GM_VIBRAPHONE = 11;
inline constexpr int32_t GM_ACOUSTIC_GUITAR_NYLON = 24;
inline constexpr int32_t GM_ACOUSTIC_BASS = 32;
inline constexpr int32_t GM_VIOLIN = 40;
inline constexpr int32_t GM_STRING_ENSEMBLE_1 = 48;
inline constexpr int32_t GM_FLUTE = 73;

// The General MIDI percussion keys the drums play.
inline constexpr int32_t GM_BASS_DRUM_1 = 36;
inline constexpr int32_t GM_ELECTRIC_SNARE = 40;
inline constexpr int32_t GM_CLOSED_HI_HAT = 42;
