"""Prints the notes of a Standard MIDI File, read with mido, in sixteenth notes.

One line per note: note CHANNEL KEY START LENGTH VELOCITY, start and length rounded to the
nearest sixteenth (a notation program plays a note a little short of its written length). A note-on
with velocity 0 ends a note, as a note-off does.
"""
import sys

import mido


def main(path):
    midi = mido.MidiFile(path)
    sixteenth = midi.ticks_per_beat / 4
    for track in midi.tracks:
        tick = 0
        sounding = {}
        for message in track:
            tick += message.time
            if message.type not in ("note_on", "note_off"):
                continue
            key = (message.channel, message.note)
            if message.type == "note_on" and message.velocity > 0:
                sounding.setdefault(key, []).append((tick, message.velocity))
            elif sounding.get(key):
                start, velocity = sounding[key].pop(0)
                print("note", message.channel, message.note, round(start / sixteenth),
                      round((tick - start) / sixteenth), velocity)


if __name__ == "__main__":
    main(sys.argv[1])
