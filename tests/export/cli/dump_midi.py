"""Prints a Standard MIDI File as text, read with mido, for the exporter's tests.

One line per item, the time always in absolute ticks of its track:
  file FORMAT TICKS_PER_QUARTER TRACK_COUNT
  track INDEX
  name TICK TEXT...
  tempo TICK MICROSECONDS_PER_QUARTER
  timesig TICK NUMERATOR DENOMINATOR
  keysig TICK KEY           (mido's name of the key: B for B major, G#m for G sharp minor)
  end TICK
  meta TICK TYPE
  message TICK BYTE...      (the channel message's bytes, in decimal)
"""
import sys

import mido


def main(path):
    midi = mido.MidiFile(path)
    print("file", midi.type, midi.ticks_per_beat, len(midi.tracks))
    for index, track in enumerate(midi.tracks):
        print("track", index)
        tick = 0
        for message in track:
            tick += message.time
            if not message.is_meta:
                print("message", tick, *message.bytes())
            elif message.type == "track_name":
                print("name", tick, message.name)
            elif message.type == "set_tempo":
                print("tempo", tick, message.tempo)
            elif message.type == "time_signature":
                print("timesig", tick, message.numerator, message.denominator)
            elif message.type == "key_signature":
                print("keysig", tick, message.key)
            elif message.type == "end_of_track":
                print("end", tick)
            else:
                print("meta", tick, message.type)


if __name__ == "__main__":
    main(sys.argv[1])
