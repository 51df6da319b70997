#!/usr/bin/env python3
"""Writes the built-in tune as C++ in the scale-degree notation and checks its shape.

Each bar is a chord name and a list of steps. A step is `melody[:ticks][voicing]`:
melody is a degree 1..6 (a trailing ' lifts it an octave), `C` for the plain middle C
or `-` for a rest; ticks default to 2; the voicing is empty for the bar's chord, `.` for
no left hand, `u` for the chord's bass note alone, `U` for its harmony note alone and
`f` for the bass with the fifth above it.
Bars 4-7, 12-15 and 20-24 are pushed a sixteenth early, so each starts one tick
before its bar line; one-tick steps move the tune on and off that pushed grid.

Usage: tune_table.py [--cpp]   (checks, then prints the table with --cpp)
"""
import sys
from collections import Counter

# chord -> (bass, harmony) as (degree, octave) pairs.
CHORDS = {
    "I": ((1, -1), (5, -1)),
    "ii": ((2, -1), (6, -1)),
    "IV": ((4, -2), (4, -1)),
    "V": ((5, -2), (5, -1)),
    "vi": ((6, -2), (6, -1)),
}

BARS = [
    # Phrase A (bars 0-3): the question, half cadence on V.
    ("I", "3 4. 5:4 5. 6. 5:4"),
    ("vi", "1':4 6. 5 6 -U 5 3"),
    ("IV", "4 5 6:4 2 C 1:4"),
    ("V", "2:4 1 2 -:4 - 5:1."),
    # Phrase A' (pushed): the answer, home to B.
    ("I", "3 4. 5:4 5. 6. 5 -"),
    ("vi", "1':4 6 5 6 1' 2':4"),
    ("V", "3' 2'. 1' 6 5:4 2':4"),
    ("I", "1':4 - -u -u 5. 6. 1' 2':1."),
    # Phrase B (bars 8-11): higher, through the relative minor.
    ("vi", "3':4 2'. 1' 6:4 1' 2'"),
    ("IV", "3' 2'. 1' 6 1':4 6 -u"),
    ("I", "5 1'. 3':4 2'. 1'. 3' -"),
    ("V", "2':4 1' 6f 5 - - 5:1."),
    # Phrase B' (pushed): the climax, back to V.
    ("vi", "3' 6':4 3' 1' 6 1' -"),
    ("IV", "1' 3'. 2' 1' 6:4 4 -u"),
    ("ii", "6:4 1'. 2' 3':4 2'. 1'"),
    ("V", "2':4 1' 6 5 - -:4 5:1."),
    # Phrase A'' (bars 16-19): the question again.
    ("I", "3 4. 5:4 5. 6. 5:4"),
    ("vi", "1':4 6. 5f 6 -U 5. 3"),
    ("IV", "4 5 6:4 2 C. 1 -"),
    ("V", "2 3. 4:4 3 2 - 5:1."),
    # Phrase A''' and close (pushed): the last answer, ending on B.
    ("I", "5:4 1'. 2'. 3':4 2'. 1'"),
    ("vi", "6:4 1'U 6 5 - 3. 5"),
    ("IV", "4u 5 6:4f 2 C. 1 -"),
    ("V", "2:4 3. 4 5:4 6. 2'"),
    ("I", "3':4 2'. - 1':4 - 5."),
    ("I", "1'"),
]
# The fifth above the bass, for a step voiced `f`.
FIFTHS = {"IV": (1, -1), "V": (2, -1), "vi": (3, -1)}
PUSHED = set(range(4, 8)) | set(range(12, 16)) | set(range(20, 26))


def melody_of(token):
    if token == "-":
        return 0, "0"
    if token == "C":
        return 60, "60"
    octave = 1 if token.endswith("'") else 0
    degree = int(token.rstrip("'"))
    return 59 + [0, 2, 4, 5, 7, 9][degree - 1] + 12 * octave, f"N({degree}, {octave})"


def note(degree_octave):
    degree, octave = degree_octave
    return 59 + [0, 2, 4, 5, 7, 9][degree - 1] + 12 * octave, f"N({degree}, {octave})"


def steps():
    """Yields (bar, melody, harmony, bass, ticks, cpp fields)."""
    for bar, (chord, text) in enumerate(BARS):
        bass, harmony = CHORDS[chord]
        for token in text.split():
            voicing = token[-1] if token[-1] in ".uUf" else ""
            token = token.rstrip(".uUf")
            mel, ticks = (token.split(":") + ["2"])[:2]
            m, m_cpp = melody_of(mel)
            if voicing == ".":
                h, b = (0, "0"), (0, "0")
            elif voicing == "u":
                h = b = note(bass)
            elif voicing == "U":
                h = b = note(harmony)
            elif voicing == "f":
                h, b = note(FIFTHS[chord]), note(bass)
            else:
                h, b = note(harmony), note(bass)
            yield bar, m, h[0], b[0], int(ticks), (m_cpp, h[1], b[1], ticks)


def check(rows):
    t = 0
    starts = []
    for bar, m, h, b, d, _ in rows:
        starts.append(t)
        t += d
    mel = [r[1] for r in rows]
    har = [r[2] for r in rows]
    bas = [r[3] for r in rows]
    dur = [r[4] for r in rows]
    both = [(h, b) for h, b in zip(har, bas) if h and b]
    gaps = Counter(h - b for h, b in both)
    # bars of a length other than 16 ticks, to catch a slip in the sketch
    lengths = {bar: sum(r[4] for r in rows if r[0] == bar) for bar in range(len(BARS))}
    fours = Counter()
    for r in rows:
        if r[4] == 4:
            fours["pushed" if r[0] in PUSHED else "straight"] += 1
    harmony_bars = {s // 16 for s, h in zip(starts, har) if h > 0}
    facts = {
        "steps": (len(rows), 166),
        "durations": (sorted(Counter(dur).items()), [(1, 5), (2, 124), (4, 37)]),
        "total": (sum(dur), 401),
        "last start": (starts[-1], 399),
        "crossings": (sum(s // 16 != (s + d - 1) // 16 for s, d in zip(starts, dur)), 14),
        "odd starts": (sum(s % 2 for s in starts), 87),
        "melody notes": (sum(m > 0 for m in mel), 144),
        "melody range": ((min(m for m in mel if m), max(mel)), "within (59, 80)"),
        "melody values": (len({m for m in mel if m}), 11),
        "plain 60s": (mel.count(60), 3),
        "harmony notes": (sum(h > 0 for h in har), 127),
        "bass notes": (sum(b > 0 for b in bas), 127),
        "same rests": (all((h > 0) == (b > 0) for h, b in zip(har, bas)), True),
        "harmony values": (sorted({h for h in har if h}), "7, 40..56"),
        "bass values": (sorted({b for b in bas if b}), "6, 40..56"),
        "silent steps": (sum(not (m or h or b) for m, h, b in zip(mel, har, bas)), 0),
        "gaps 12/7/0": ((gaps[12], gaps[7], gaps[0], len(gaps)), (87, 32, 8, 3)),
        "melody vs harmony+5": (sum(m and h and m < h + 5 for m, h in zip(mel, har)), 0),
        "melody vs bass+15": (sum(m and b and m < b + 15 for m, b in zip(mel, bas)), 0),
        "bars with harmony": (sorted(set(range(25)) - harmony_bars), "none missing"),
        "fours": (dict(fours), {"straight": 17, "pushed": 20}),
        "melody rests": (mel.count(0), 22),
        "left hand rests": (har.count(0), 39),
        "odd bar lengths": ({b: n for b, n in lengths.items() if n != 16}, "3,11,19:15 7,15:17 25:2"),
    }
    width = max(map(len, facts))
    for name, (got, want) in facts.items():
        print(f"{name:<{width}}  {got}   want {want}", file=sys.stderr)


CHORD_NAMES = {"I": "B", "ii": "C# minor", "IV": "E", "V": "F#", "vi": "G# minor"}
PHRASES = {
    0: "The question: up from the third, a half close on the dominant.",
    4: "The answer, pushed a sixteenth early, home to the tonic.",
    8: "Higher, through the relative minor, to the dominant.",
    12: "The peak (pushed), then down to the dominant again.",
    16: "The question once more.",
    20: "The last answer (pushed) and the close on the tonic.",
}


def cpp(rows):
    out = []
    current = None
    for bar, *_, fields in rows:
        if bar != current:
            current = bar
            if bar in PHRASES:
                out.append(f"    // {PHRASES[bar]}")
            start = sum(r[4] for r in rows if r[0] < bar)
            if bar == len(BARS) - 1:
                out.append(f"    // the last tonic, from tick {start}, one tick ahead of bar {bar}")
            else:
                out.append(f"    // bar {bar}, from tick {start}: {CHORD_NAMES[BARS[bar][0]]}")
        out.append("    {" + ", ".join(fields) + "},")
    return "\n".join(out)


if __name__ == "__main__":
    rows = list(steps())
    check(rows)
    if "--cpp" in sys.argv:
        print(cpp(rows))
