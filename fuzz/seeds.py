#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The tune and MIDI file targets read their input with libFuzzer's FuzzedDataProvider, which takes
every value from the end of the input; the seeds are written in that layout, so each one is a
chosen tune or event list rather than random bytes. Run from the repository root.
"""

import pathlib

INT32_MIN = -(2**31)


class Input:
    """Values in the order a target reads them; bytes() lays them out for the provider."""

    def __init__(self):
        self.read_order = []

    def byte(self, value):
        self.read_order.append(value & 0xFF)

    def raw_int32(self, value):
        unsigned = value - INT32_MIN
        for shift in (24, 16, 8, 0):
            self.byte(unsigned >> shift)

    def field(self, value, low, high):
        """A value read as 'any 32-bit value, or one in low..high' (high - low below 256)."""
        if low <= value <= high:
            self.byte(0)
            self.byte(value - low)
        else:
            self.byte(1)
            self.raw_int32(value)

    def duration(self, value):
        """A duration: one in 0..40 after a selector byte other than 0, any value after a 0."""
        if 0 <= value <= 40:
            self.byte(1)
            self.byte(value)
        else:
            self.byte(0)
            self.raw_int32(value)

    def bytes(self):
        return bytes(reversed(self.read_order))


def tune(steps):
    data = Input()
    for melody, harmony, bass, duration in steps:
        data.field(melody, -1, 130)
        data.field(harmony, -1, 130)
        data.field(bass, -1, 130)
        data.duration(duration)
    return data.bytes()


KINDS = [0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0]


def events(list_of_events):
    """(steps of 71 ms after the previous event, or ('ms', any time), kind, data1, data2, channel)"""
    data = Input()
    for time, kind, data1, data2, channel in list_of_events:
        if isinstance(time, tuple):
            data.byte(1)
            data.raw_int32(time[1])
        else:
            data.byte(0)
            data.byte(time)
        if kind in KINDS:
            data.byte(0)
            data.byte(KINDS.index(kind))
        else:
            data.byte(1)
            data.byte(kind)
        for value in (data1, data2):
            data.byte(0 if value <= 127 else 1)
            data.byte(value)
        data.field(channel, 0, 15)
    return data.bytes()


SEEDS = {
    "tune": {
        "empty": tune([]),
        "two-bars": tune([(71, 59, 47, 4), (73, 0, 0, 4), (75, 0, 0, 8), (76, 64, 52, 16)]),
        "rests-and-odd-pitches": tune([(0, 0, 0, 3), (-1, 200, 1, 5), (127, 128, 0, 2)]),
        "zero-length-after-same-key": tune([(64, 0, 0, 2), (64, 0, 0, 0), (64, 52, 0, 0)]),
        "negative-duration": tune([(64, 52, 40, 4), (64, 0, 0, -1)]),
        # Refused at once. A tune just inside the clock is left to the unit tests: it arranges
        # millions of notes, and mutations of it would take the search's time.
        "just-past-the-clock": tune([(0, 0, 0, 15_123_121)]),
    },
    # The score reads its tune as the tune target does.
    "score": {
        "empty": tune([]),
        "two-bars": tune([(71, 59, 47, 4), (73, 0, 0, 4), (75, 0, 0, 8), (76, 64, 52, 16)]),
        "pushed-across-the-bar": tune([(71, 54, 47, 15), (73, 52, 52, 3), (75, 0, 0, 1),
                                       (60, 46, 34, 13)]),
        "zero-length-on-the-last-bar-line": tune([(71, 54, 47, 16), (73, 0, 0, 0)]),
        "rests-and-odd-pitches": tune([(0, 0, 0, 3), (-1, 200, 1, 5), (127, 128, 0, 2)]),
        "harmony-without-bass": tune([(71, 54, 0, 6), (0, 0, 47, 10), (73, 126, 125, 16)]),
    },
    "midi_file": {
        "empty": events([]),
        "two-channels": events([(0, 0xC0, 73, 0, 4), (0, 0xB0, 7, 127, 9), (0, 0x90, 60, 100, 4),
                                (2, 0x90, 36, 40, 9), (2, 0x80, 60, 0, 4), (4, 0x80, 36, 0, 9)]),
        "every-kind": events([(0, 0xA0, 60, 10, 0), (1, 0xD0, 20, 0, 0), (1, 0xE0, 0, 64, 1),
                              (0, 0x90, 61, 0, 15), (3, 0x80, 61, 0, 15)]),
        "time-between-ticks": events([(("ms", 100), 0x90, 60, 90, 0)]),
        "channel-16": events([(0, 0x90, 60, 90, 16)]),
        "data-byte-above-127": events([(0, 0x90, 200, 90, 0)]),
    },
    "command_line": {
        "one-file": b"song.mid",
        "every-format": b"a.mid\0b.WAV\0c.flac\0d.svg",
        "soundfont": b"--soundfont\0/x/gm.sf2\0song.wav\0--soundfont=other.sf2",
        "help-and-version": b"--help\0--version",
        "after-dashes": b"--\0--help\0-",
        "unknown-option": b"--loud\0song.mid",
        "missing-value": b"song.flac\0--soundfont",
    },
}

for target, seeds in SEEDS.items():
    directory = pathlib.Path("fuzz/corpus") / target
    directory.mkdir(parents=True, exist_ok=True)
    for name, content in seeds.items():
        (directory / name).write_bytes(content)
