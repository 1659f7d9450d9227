#!/usr/bin/env python3
"""Writes drum_kit_catalogue.json, the drum-kit catalogue the engine host embeds.

The catalogue is compact JSON on one line followed by a line feed. Kit 1 lists one
sample per note; kit 2 is written from a table of velocity-zone upper bounds and take
numbers: each zone's lower bound is the previous zone's upper bound (0 for the first)
and its files are named "{note}-{word}-{take}.flac".

Usage: make_drum_kit_catalogue.py [OUTPUT]   (default: drum_kit_catalogue.json beside it)
"""
import json
import pathlib
import sys

ELECTRIC_SYNTH = [
    (35, "35-kick-acoustic.flac"), (36, "36-kick.flac"), (38, "38-snare.flac"),
    (39, "39-clap.flac"), (40, "40-snare-electric.flac"), (41, "41-tom-floor-low.flac"),
    (42, "42-hihat-closed.flac"), (43, "43-tom-floor-high.flac"), (44, "44-hihat-pedal.flac"),
    (45, "45-tom-low.flac"), (46, "46-hihat-open.flac"), (47, "47-tom-low-mid.flac"),
    (48, "48-tom-hi-mid.flac"), (49, "49-crash.flac"), (50, "50-tom-high.flac"),
    (51, "51-ride.flac"), (69, "69-cabasa.flac"), (70, "70-maracas.flac"),
    (75, "75-claves.flac"),
]

# note, word, zones as "upper bound: take, take" joined by "; "
VESTBROKKIT = [
    (35, "kick2", "0.07: 3, 5; 0.211: 7, 9; 0.352: 11, 13; 0.492: 15, 16; 0.563: 16, 17; 0.703: 19, 20; 0.852: 20, 21; 1: 23, 24"),
    (36, "kick", "0.07: 2, 4; 0.211: 6, 8; 0.352: 10, 12; 0.492: 13, 15; 0.563: 15, 16; 0.703: 17, 19; 0.852: 19, 20; 1: 21, 23"),
    (38, "snare", "0.07: 5, 10; 0.211: 15, 20; 0.352: 25, 30; 0.492: 33, 36; 0.563: 36, 39; 0.703: 42, 45; 0.852: 45, 48; 1: 51, 53"),
    (41, "tom-floor", "0.07: 1, 2; 0.211: 4, 6; 0.352: 8, 10; 0.492: 11, 12; 0.563: 12, 13; 0.703: 14, 15; 0.852: 15, 16; 1: 17, 18"),
    (42, "hihat-closed", "0.141: 3, 5; 0.281: 8, 10; 0.492: 12, 14; 0.633: 18, 20; 0.773: 20, 22; 1: 24, 26"),
    (46, "hihat-open", "0.141: 4, 6; 0.281: 8, 10; 0.492: 12, 14; 0.633: 18, 20; 0.773: 20, 22; 1: 24, 26"),
    (47, "tom-lomid", "0.078: 1, 2; 0.234: 3, 4; 0.313: 4, 5; 0.469: 6, 7; 0.641: 8, 9; 0.727: 9, 10; 0.898: 10, 11; 1: 12, 13"),
    (48, "tom-himid", "0.094: 1, 2; 0.188: 2, 3; 0.383: 4, 5; 0.484: 5, 6; 0.586: 6, 7; 0.789: 8, 9; 0.891: 9, 10; 1: 10, 11"),
    (49, "crash", "0.125: 1, 2; 0.375: 3, 4; 0.516: 4, 5; 1: 7, 8"),
    (50, "tom-high", "0.109: 1, 2; 0.219: 2, 3; 0.328: 3, 4; 0.547: 5, 6; 0.664: 6, 7; 0.766: 7, 8; 0.875: 8, 9; 1: 9, 10"),
    (51, "ride", "0.25: 2, 3; 0.5: 4, 5; 0.75: 6, 7; 1: 8, 9"),
    (52, "china", "0.188: 2, 3; 0.469: 4, 5; 0.75: 7, 8; 1: 9, 10"),
    (57, "crash2", "0.188: 2, 3; 0.469: 4, 5; 0.75: 7, 8; 1: 9, 10"),
    (59, "ride2", "0.25: 2, 3; 0.5: 4, 5; 0.75: 6, 7; 1: 8, 9"),
]


class Bound(str):
    """A velocity bound written exactly as the table writes it ("0.07", "1")."""


def bound(text):
    float(text)  # a number, or fail here
    return Bound(text)


def vestbrokkit_zones():
    zones = {}
    for note, word, table in VESTBROKKIT:
        lo = bound("0")
        note_zones = []
        for zone in table.split("; "):
            hi_text, takes = zone.split(": ")
            hi = bound(hi_text)
            names = [f"{note}-{word}-{int(t)}.flac" for t in takes.split(", ")]
            note_zones.append({"velRange": [lo, hi], "samples": names})
            lo = hi
        zones[str(note)] = note_zones
    return zones


def catalogue():
    return [
        {
            "id": "electric-synth",
            "name": "Electric & Synth",
            "description": "Punchy electronic one-shots for beat programming",
            "delivery": {"type": "bundled", "baseUrl": "/audio/drumkits/electric-synth"},
            "zones": {
                str(note): [{"velRange": [bound("0"), bound("1")], "samples": [name]}]
                for note, name in ELECTRIC_SYNTH
            },
        },
        {
            "id": "vestbrokkit",
            "name": "Acoustic",
            "description": "Acoustic kit with natural velocity layers",
            "delivery": {
                "type": "remote",
                "archive": "drumkits/vestbrokkit-20201018-r1.zip",
                "version": "20201018-r1",
                "estimatedBytes": 19371004,
            },
            "attribution": {
                "text": "Synthetic test samples made for this project (sox sines)",
                "url": "https://tarvik.invalid/drum-samples",
            },
            "zones": vestbrokkit_zones(),
        },
    ]


def compact(value):
    """Compact JSON with bounds written as given."""
    if isinstance(value, Bound):
        return str(value)
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("drum_kit_catalogue.json")
    text = compact(catalogue()) + "\n"
    out.write_bytes(text.encode("utf-8"))


if __name__ == "__main__":
    main()
