#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The tune and MIDI file targets read their input with libFuzzer's FuzzedDataProvider, which takes
every value from the end of the input; the seeds are written in that layout, so each one is a
chosen tune or event list rather than random bytes. Run from the repository root.
"""

import math
import pathlib
import struct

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


# ---- SoundFonts, small and whole, for the cutter ----


def riff_chunk(name, payload, pad=True):
    padding = b"\0" if pad and len(payload) % 2 else b""
    return name + struct.pack("<I", len(payload)) + payload + padding


def gen(oper, amount):
    return struct.pack("<Hh", oper, amount)


def gen_range(oper, low, high):
    return struct.pack("<HBB", oper, low, high)


KEY_RANGE, VELOCITY_RANGE, PAN, INSTRUMENT, SAMPLE_ID = 43, 44, 17, 41, 53
# A modulator: velocity to attenuation, as the format's defaults have it.
MODULATOR = struct.pack("<HHhHH", 0x0502, 48, 960, 0, 0)


def level(headers, header_size, name_of):
    """Header, bag, modulator and generator lists of presets or instruments; each header is
    (fields, zones), each zone (generators, modulators)."""
    heads, bags, mods, gens = b"", b"", b"", b""
    for fields, zones in headers:
        heads += name_of(fields, len(bags) // 4)
        for zone_gens, zone_mods in zones:
            bags += struct.pack("<HH", len(gens) // 4, len(mods) // 10)
            gens += b"".join(zone_gens)
            mods += b"".join(zone_mods)
    heads += name_of(None, len(bags) // 4)
    bags += struct.pack("<HH", len(gens) // 4, len(mods) // 10)
    return heads, bags, mods + b"\0" * 10, gens + b"\0" * 4


def name20(name):
    return name.encode().ljust(20, b"\0")[:20]


def soundfont(presets, instruments, samples, points, version=(2, 1), low_bytes=None,
              pad_lists=True):
    """presets: ((name, program, bank), zones); instruments: (name, zones); samples: tuples of
    name, start, end, loop start, loop end, rate, key, link, type; points: the smpl bytes."""
    phdr, pbag, pmod, pgen = level(
        presets, 38,
        lambda f, bag: (name20(f[0]) + struct.pack("<HHHIII", f[1], f[2], bag, 0, 0, 0)) if f
        else name20("EOP") + struct.pack("<HHHIII", 0, 0, bag, 0, 0, 0))
    inst, ibag, imod, igen = level(
        instruments, 22,
        lambda f, bag: name20(f if f else "EOI") + struct.pack("<H", bag))
    shdr = b""
    for name, start, end, loop_start, loop_end, rate, key, link, kind in samples:
        shdr += name20(name) + struct.pack("<IIIIIBbHH", start, end, loop_start, loop_end, rate,
                                           key, 0, link, kind)
    shdr += name20("EOS") + b"\0" * 26
    info = riff_chunk(b"ifil", struct.pack("<HH", *version)) + riff_chunk(b"INAM", b"Seed\0\0")
    sdta = riff_chunk(b"smpl", points, pad_lists)
    if low_bytes is not None:
        sdta += riff_chunk(b"sm24", low_bytes)
    pdta = b"".join(riff_chunk(n, d) for n, d in [
        (b"phdr", phdr), (b"pbag", pbag), (b"pmod", pmod), (b"pgen", pgen), (b"inst", inst),
        (b"ibag", ibag), (b"imod", imod), (b"igen", igen), (b"shdr", shdr)])
    body = (b"sfbk" + riff_chunk(b"LIST", b"INFO" + info)
            + riff_chunk(b"LIST", b"sdta" + sdta, pad_lists) + riff_chunk(b"LIST", b"pdta" + pdta))
    return riff_chunk(b"RIFF", body)


def sine_points(count, period):
    return b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * i / period)))
                    for i in range(count))


# A piano of two key ranges (the upper one a stereo pair), and a drum kit with a ROM sample and
# one whose data lies past the file's: six samples of 100 points, each with its 46 guard points.
POINTS = b"".join(sine_points(100, 10 + 3 * n) + b"\0" * 92 for n in range(6))
SAMPLES = [(f"s{n}", 146 * n, 146 * n + 100, 146 * n + 20, 146 * n + 80, 22050, 60,
            {1: 2, 2: 1}.get(n, 0), {1: 4, 2: 2, 4: 0x8001}.get(n, 1)) for n in range(5)]
SAMPLES.append(("past", 146 * 5, 100000, 146 * 5 + 20, 146 * 5 + 80, 22050, 60, 0, 1))
PRESETS = [
    (("Piano", 0, 0), [([gen(PAN, -100)], []),
                       ([gen_range(KEY_RANGE, 0, 63), gen(INSTRUMENT, 0)], [MODULATOR]),
                       ([gen_range(KEY_RANGE, 64, 127), gen(INSTRUMENT, 1)], [])]),
    (("Drums", 0, 128), [([gen_range(VELOCITY_RANGE, 1, 127), gen(INSTRUMENT, 2)], [])]),
    (("Unplayed", 5, 8), [([gen(INSTRUMENT, 0)], [])]),
]
INSTRUMENTS = [
    ("Low", [([gen(PAN, 50)], []), ([gen_range(KEY_RANGE, 0, 63), gen(SAMPLE_ID, 0)], [MODULATOR])]),
    ("High", [([gen(SAMPLE_ID, 1)], []), ([gen(SAMPLE_ID, 2)], [])]),
    ("Kit", [([gen_range(KEY_RANGE, 36, 36), gen(SAMPLE_ID, 3)], []),
             ([gen_range(KEY_RANGE, 38, 38), gen(SAMPLE_ID, 4)], []),
             ([gen_range(KEY_RANGE, 42, 42), gen(SAMPLE_ID, 5)], [])]),
]
WHOLE = soundfont(PRESETS, INSTRUMENTS, SAMPLES, POINTS)
# The compressed kind: bytes that stand for Ogg Vorbis data, an odd number of them, the list after
# them without its pad byte, as a writer of such files leaves it.
COMPRESSED_SAMPLES = [(name, 150 * n, 150 * n + 150 if n < 5 else 100000, 0, 20, rate, key, link,
                       kind | 0x10)
                      for n, (name, _, _, _, _, rate, key, link, kind) in enumerate(SAMPLES)]
SEEDS["soundfont_cut"] = {
    "piano-and-drums": WHOLE,
    "24-bit": soundfont(PRESETS, INSTRUMENTS, SAMPLES, POINTS, version=(2, 4),
                        low_bytes=bytes(range(256)) * 3 + bytes(len(POINTS) // 2 - 768)),
    "compressed": soundfont(PRESETS, INSTRUMENTS, COMPRESSED_SAMPLES, bytes(range(151)) * 5 + b"x" * 146,
                            version=(3, 1), pad_lists=False),
    "cut-short": WHOLE[: len(WHOLE) // 2],
    "no-presets": soundfont([], [], [], b""),
}

for target, seeds in SEEDS.items():
    directory = pathlib.Path("fuzz/corpus") / target
    directory.mkdir(parents=True, exist_ok=True)
    for name, content in seeds.items():
        (directory / name).write_bytes(content)
