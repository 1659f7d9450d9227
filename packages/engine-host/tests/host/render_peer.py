"""Independent client of the stepped engine host for offline renders (python3-websockets).

render_peer.py PORT SCRIPT OUTDIR connects to ws://127.0.0.1:PORT/ with the page's Origin
and sends the engine calls of SCRIPT (a JSON file: a list of [surface, method, args]) one
request at a time, speaking "TV" frames (the frame layout of recording_peer.py). In the
arguments {"$f32file": PATH} stands for the 32-bit float array held by PATH (raw little
endian) and {"$bytesfile": PATH} for the bytes of PATH.

It prints one JSON array on stdout: per call {"t": "res" or "err", "value": reply,
"events": [engine posts before the reply]}, each float array in a reply written to OUTDIR
as a raw little-endian file and replaced by {"$f32file": PATH}.
"""
import asyncio
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from audio_peer import Page, connect  # noqa: E402
from recording_peer import F32  # noqa: E402


def load_args(value):
    if isinstance(value, list):
        return [load_args(v) for v in value]
    if isinstance(value, dict):
        if set(value) == {"$f32file"}:
            return F32(np.fromfile(value["$f32file"], dtype="<f4").tolist())
        if set(value) == {"$bytesfile"}:
            with open(value["$bytesfile"], "rb") as f:
                return f.read()
        return {k: load_args(v) for k, v in value.items()}
    return value


class Saver:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    def save(self, value):
        if isinstance(value, F32):
            self.count += 1
            path = os.path.join(self.outdir, f"reply-{self.count}.f32")
            np.asarray(value.values, dtype="<f4").tofile(path)
            return {"$f32file": path}
        if isinstance(value, (bytes, bytearray)):
            return {"$bytes": len(value)}
        if isinstance(value, list):
            return [self.save(v) for v in value]
        if isinstance(value, dict):
            return {k: self.save(v) for k, v in value.items()}
        if value.__class__.__name__ == "Undefined":
            return {"$undefined": True}
        return value


async def main(port, script, outdir):
    with open(script) as f:
        calls = json.load(f)
    saver = Saver(outdir)
    answers = []
    async with connect(port) as ws:
        page = Page(ws, timeout=120)
        for surface, method, args in calls:
            kind, value = await page.ask(surface, method, load_args(args))
            answers.append({"t": kind, "value": saver.save(value), "events": [saver.save(e) for _, e in page.events]})
            page.events = []
    print(json.dumps(answers))


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
