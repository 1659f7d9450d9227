"""Independent client of the engine host's effect notices in audio mode (python3-websockets).

effect_audio_peer.py SCENARIO PORT [ARGS...] connects to ws://127.0.0.1:PORT/ with the
page's Origin, speaks "TV" frames (recording_peer.py's frame layout) and prints one JSON
object: the engine events it read, step by step, as {"steps": {NAME: [event, ...]}}.

  amp NAM_PATH   "t1" with a clip and a neural amp "a1" naming model "m1": apply,
                 apply again, register NAM_PATH as "nam-model" "m1", name "m2", register
                 the bytes "{" as "nam-model" "m2"
  cab WAV_PATH   "a1" naming cab impulse response "c1": apply, register WAV_PATH as
                 "cab-ir" "c1"
  telemetry      a compressor "fx1" on a looping -12 dBFS square: play, watch its
                 telemetry for 1 s, unwatch, read on

Every step ends with a short read so that events sent from other threads arrive in it.
Exit status 1 with a message on stderr when the host answered something unexpected.
"""
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from audio_peer import Page, connect  # noqa: E402
from recording_peer import F32  # noqa: E402

RATE = 48000


def session(revision, effects, loop_frames=None, clip_frames=RATE):
    clip = {"trackId": "t1", "sourceId": "s", "startFrame": 0, "frameCount": clip_frames}
    if loop_frames is not None:
        clip["loopDurationFrames"] = loop_frames
    return {"revision": revision,
            "tracks": [{"id": "t1", "kind": "audio", "effects": effects}],
            "clips": [clip]}


def amp(params):
    return [{"type": "neural-amp", "effectId": "a1", "params": params}]


async def register_source(page, values):
    await page.call("sources", "register", ["s", {"channels": [F32(values), F32(values)], "sampleRate": RATE}])


def noise(frames):
    state, out = 1, []
    for _ in range(frames):
        state = (state * 1664525 + 1013904223) % (1 << 32)
        out.append(((state >> 8) / 16777216.0 - 0.5) * 0.2)
    return out


async def step(page, steps, name, action, settle=0.2):
    await action
    await page.read_for(settle)
    steps[name] = page.take()


async def amp_scenario(port, nam_path):
    with open(nam_path, "rb") as f:
        nam = f.read()
    steps = {}
    async with connect(port) as ws:
        page = Page(ws)
        await register_source(page, noise(4800))
        await step(page, steps, "apply", page.call("session", "apply", [session(1, amp({"modelId": "m1"}))]))
        await step(page, steps, "applyAgain", page.call("session", "apply", [session(2, amp({"modelId": "m1"}))]))
        await step(page, steps, "registerM1", page.call("assetResidency", "register", ["nam-model", "m1", nam]))
        await step(page, steps, "nameM2", page.call("session", "apply", [session(3, amp({"modelId": "m2"}))]))
        await step(page, steps, "registerM2", page.call("assetResidency", "register", ["nam-model", "m2", b"{"]))
        await ws.close(code=1000)
    return {"steps": steps}


async def cab_scenario(port, wav_path):
    with open(wav_path, "rb") as f:
        wav = f.read()
    steps = {}
    async with connect(port) as ws:
        page = Page(ws)
        await register_source(page, noise(4800))
        await step(page, steps, "apply", page.call("session", "apply", [session(1, amp({"cabIrId": "c1"}))]))
        await step(page, steps, "registerC1", page.call("assetResidency", "register", ["cab-ir", "c1", wav]))
        await ws.close(code=1000)
    return {"steps": steps}


async def telemetry_scenario(port):
    level = 10.0 ** (-12.0 / 20.0)
    square = [level if (i // 24) % 2 == 0 else -level for i in range(4800)]
    compressor = [{"type": "compressor", "effectId": "fx1",
                   "params": {"threshold": -24, "ratio": 4, "knee": 8, "attack": 0.003, "release": 0.25,
                              "makeupGain": 0, "mix": 100}}]
    steps = {}
    async with connect(port) as ws:
        page = Page(ws)
        await register_source(page, square)
        await page.call("session", "apply", [session(1, compressor, loop_frames=4800, clip_frames=RATE * 60)])
        await page.post("transport", "play", [])
        page.take()
        watched_at = time.monotonic()
        await page.post("events", "watchEffectTelemetry", ["t1", "fx1"])
        await page.read_for(1.0)
        steps["watched"] = [[t - watched_at, e] for t, e in page.of_type("effect-telemetry")]
        page.events = []
        await page.post("events", "unwatchEffectTelemetry", ["t1", "fx1"])
        # What was already on its way when the watch ended may still arrive.
        await page.read_for(0.2)
        page.events = []
        await page.read_for(0.6)
        steps["unwatched"] = [e for _, e in page.of_type("effect-telemetry")]
        await ws.close(code=1000)
    return {"steps": steps}


def main():
    scenario, port = sys.argv[1], int(sys.argv[2])
    if scenario == "amp":
        result = asyncio.run(amp_scenario(port, sys.argv[3]))
    elif scenario == "cab":
        result = asyncio.run(cab_scenario(port, sys.argv[3]))
    elif scenario == "telemetry":
        result = asyncio.run(telemetry_scenario(port))
    else:
        raise SystemExit(f"unknown scenario {scenario}")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
