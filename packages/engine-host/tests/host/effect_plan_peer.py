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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from audio_peer import Page, connect  # noqa: E402
from recording_peer import F32  # noqa: E402

RATE = 48000


async def play(port, scenario):
    renders = []
    async with connect(port) as ws:
        page = Page(ws, timeout=60)
        for source in scenario.get("sources", []):
            pcm = {"channels": [F32(c) for c in source["channels"]], "sampleRate": source["sampleRate"]}
            await page.call("sources", "register", [source["id"], pcm])
        for step in scenario.get("steps", []):
            kind = step["kind"]
            if kind == "render":
                request = {"renderId": f"r{len(renders) + 1}", "channelCount": 2, "sampleRate": RATE,
                           "state": step["state"],
                           "range": {"startSeconds": 0, "durationSeconds": step["frames"] / RATE}}
                answer, value = await page.ask("render", "render", [request])
                if answer == "res":
                    renders.append({"channels": [list(c.values) for c in value["channels"]]})
                else:
                    renders.append({"error": value.get("message") if isinstance(value, dict) else repr(value)})
            elif kind == "asset":
                with open(step["path"], "rb") as f:
                    await page.call("assetResidency", "register", [step["assetKind"], step["id"], f.read()])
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
