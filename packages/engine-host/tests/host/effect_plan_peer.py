"""Independent client of the stepped engine host for effect bus planning (python3-websockets).

effect_plan_peer.py PORT SCENARIO connects to ws://127.0.0.1:PORT/ with the page's Origin,
speaks "TV" frames (the frame layout of recording_peer.py) and plays the scenario, a JSON
file:

  {"sources": [{"id", "channels": [[float...]...], "sampleRate"}...],
   "steps": [{"kind": "render", "state": {...}, "frames": N}
             | {"kind": "asset", "assetKind", "id", "path"}...]}

Sources are registered as PCM ("sources"."register"); a render step asks "render"."render"
for N frames at 48,000 Hz from 0 s; an asset step registers the bytes of the file at
"path" as a resident asset ("assetResidency"."register"). It prints one JSON object on
stdout: {"renders": [{"channels": [[...], [...]]} or {"error": message}...]}; exit status
1 with a message on stderr when the host refused a registration.
"""
import asyncio
import json
import os
import sys

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recording_peer import ORIGIN, F32, decode_frame, encode_frame  # noqa: E402

RATE = 48000


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def request(self, payload):
        self.next_id += 1
        frame_id = self.next_id
        await self.ws.send(encode_frame("engine", "req", payload, frame_id=frame_id))
        while True:
            envelope, value = decode_frame(await asyncio.wait_for(self.ws.recv(), 60))
            if envelope["t"] in ("res", "err") and envelope["s"] == "engine" and envelope.get("id") == frame_id:
                return envelope["t"], value

    async def call(self, surface, method, args):
        return await self.request({"kind": "call", "surface": surface, "method": method, "args": args})

    async def must(self, surface, method, args):
        kind, value = await self.call(surface, method, args)
        if kind != "res":
            raise SystemExit(f"{surface}.{method}: {value!r}")
        return value


async def play(port, scenario):
    renders = []
    async with websockets.connect(f"ws://127.0.0.1:{port}/", origin=ORIGIN, max_size=None,
                                  compression=None) as ws:
        page = Page(ws)
        for source in scenario.get("sources", []):
            pcm = {"channels": [F32(c) for c in source["channels"]], "sampleRate": source["sampleRate"]}
            await page.must("sources", "register", [source["id"], pcm])
        for step in scenario.get("steps", []):
            kind = step["kind"]
            if kind == "render":
                request = {"renderId": f"r{len(renders) + 1}", "channelCount": 2, "sampleRate": RATE,
                           "state": step["state"],
                           "range": {"startSeconds": 0, "durationSeconds": step["frames"] / RATE}}
                answer, value = await page.call("render", "render", [request])
                if answer == "res":
                    renders.append({"channels": [list(c.values) for c in value["channels"]]})
                else:
                    renders.append({"error": value.get("message") if isinstance(value, dict) else repr(value)})
            elif kind == "asset":
                with open(step["path"], "rb") as f:
                    await page.must("assetResidency", "register", [step["assetKind"], step["id"], f.read()])
            else:
                raise SystemExit(f"unknown step {kind!r}")
        await ws.close(code=1000)
    return {"renders": renders}


def main():
    with open(sys.argv[2], encoding="utf-8") as f:
        scenario = json.load(f)
    print(json.dumps(asyncio.run(play(int(sys.argv[1]), scenario))))


if __name__ == "__main__":
    main()
