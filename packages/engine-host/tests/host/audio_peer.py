"""Independent client of the engine host in audio mode (python3-websockets).

audio_peer.py SCENARIO PORT [ARGS...] connects to ws://127.0.0.1:PORT/ with the page's
Origin and speaks "TV" frames (the frame layout of recording_peer.py):

  close               handshake, then a plain close
  unanswered          an opening the host never answers: {"opened": false, "error": ...}
  play SECONDS [RECORDED]
                      "transport"."play" (a post), read events for SECONDS; with
                      RECORDED, then record one second of the engine's JACK output ports
                      into it (jack_recorder.py: float32 frames, left then right); close
  record              play, arm t1 stereo, start, 1 s, stop, read the take back, close
  clip WAV GAIN PAN SECONDS RAW RECORDED
                      register WAV ("registerEncoded"), apply a session whose track t1
                      (GAIN, PAN) plays it from frame 0, "transport"."play", read events
                      for SECONDS; then "stop", and record two seconds of the engine's
                      JACK output ports into RECORDED from a "play" posted while the
                      recorder held the graph (reported: the period it sounded from);
                      render the clip's range offline ("render"."render") into RAW
                      (float32, interleaved stereo), close

It prints one JSON object on stdout with what it measured (event counts, the take's
frame count, peak maxima as half words, zero crossings per second); exit status 1 with
a message on stderr when the host answered something unexpected.
"""
import asyncio
import faulthandler
import json
import os
import struct
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recording_peer import ORIGIN, F32, decode_frame, encode_frame  # noqa: E402
from jack_recorder import GatedRecorder, engine_ports  # noqa: E402

# How long a peer may run, in seconds: every scenario ends within a minute on a loaded
# machine, and CTest gives up on the test after ten.
PEER_DEADLINE = 300


class Page:
    """The page's side of one connection on the "engine" stream: requests answered by id,
    every engine post kept with the time it arrived. `timeout` bounds the wait for each
    answer, in seconds, however many posts come meanwhile."""

    def __init__(self, ws, timeout=60):
        self.ws = ws
        self.timeout = timeout
        self.next_id = 0
        self.events = []  # (monotonic seconds, engine post payload)

    def keep(self, envelope, value):
        if envelope["t"] == "post" and envelope["s"] == "engine":
            self.events.append((time.monotonic(), value))

    async def request(self, stream, payload):
        self.next_id += 1
        frame_id = self.next_id
        await self.ws.send(encode_frame(stream, "req", payload, frame_id=frame_id))
        end = time.monotonic() + self.timeout
        while True:
            try:
                data = await asyncio.wait_for(self.ws.recv(), max(end - time.monotonic(), 0))
            except asyncio.TimeoutError:
                what = f'{payload.get("surface")}.{payload.get("method")}' if isinstance(payload, dict) else stream
                raise SystemExit(f"no answer to request {frame_id} ({what}) within {self.timeout} s") from None
            envelope, value = decode_frame(data)
            if envelope["t"] in ("res", "err") and envelope["s"] == stream and envelope.get("id") == frame_id:
                return envelope["t"], value
            self.keep(envelope, value)

    async def ask(self, surface, method, args):
        """An engine call's answer as ("res" or "err", value)."""
        return await self.request("engine", {"kind": "call", "surface": surface, "method": method, "args": args})

    async def call(self, surface, method, args):
        """An engine call's result; a refusal ends the peer."""
        kind, value = await self.ask(surface, method, args)
        if kind != "res":
            raise SystemExit(f"{surface}.{method}: {value!r}")
        return value

    async def post(self, surface, method, args):
        """An engine post, then a request, so that the post has been handled."""
        await self.ws.send(encode_frame("engine", "post", {"kind": "call", "surface": surface, "method": method,
                                                           "args": args}, channel="sync"))
        await self.call("engine", "queryCapabilities", [])

    async def read_for(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            try:
                data = await asyncio.wait_for(self.ws.recv(), left)
            except asyncio.TimeoutError:
                return
            self.keep(*decode_frame(data))

    def of_type(self, kind):
        """The kept events of type `kind`, as (time, event)."""
        return [(t, e) for t, e in self.events if isinstance(e, dict) and e.get("type") == kind]

    def counts(self):
        out = {}
        for _, event in self.events:
            kind = event.get("type") if isinstance(event, dict) else None
            out[kind] = out.get(kind, 0) + 1
        return out

    def take(self, exclude=("track-meters", "send-meters", "transport-state", "clock-correspondence")):
        """The object events kept since the last take, less the periodic ones."""
        out = [e for _, e in self.events if isinstance(e, dict) and e.get("type") not in exclude]
        self.events = []
        return out


def connect(port):
    # The host answers the handshake once its audio devices run; on a loaded machine their
    # bring-up takes seconds, and the host gives up on it after 30 s (closing the stream).
    return websockets.connect(f"ws://127.0.0.1:{port}/", origin=ORIGIN, max_size=None, compression=None,
                              open_timeout=60)


async def close(port):
    """Connect, play until the transport has moved (the device's callbacks have run; at
    most 30 s), then close: the teardown's lines then report what the callbacks measured."""
    async with connect(port) as ws:
        page = Page(ws)
        await page.post("transport", "play", [])
        end = time.monotonic() + 30

        def moved():
            return any(e["state"].get("positionSeconds", 0) > 0 for _, e in page.of_type("transport-state"))

        while not moved() and time.monotonic() < end:
            await page.read_for(0.05)
        await ws.close(code=1000)
    return {}


async def unanswered(port):
    try:
        async with connect(port):
            return {"opened": True}
    except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed, OSError, EOFError) as e:
        return {"opened": False, "error": type(e).__name__}


def playing_positions(events):
    return [[t, e["state"]["positionSeconds"]] for t, e in events
            if isinstance(e, dict) and e.get("type") == "transport-state" and e["state"].get("isPlaying")]


def clock_rates(events):
    return [e.get("rate") for _, e in events if isinstance(e, dict) and e.get("type") == "clock-correspondence"]


async def record_ports(page, periods, path, queue_events=None):
    """Records `periods` periods of the engine's output ports into `path` (float32 frames,
    left then right), with `queue_events` posted while the recorder held the graph.
    Returns the first period they sounded in and the recording's jumps."""
    async def nothing():
        pass

    recorder = GatedRecorder(engine_ports(), periods * 128 + 128)
    first, recorded, jumps = await recorder.record(asyncio.get_running_loop(), periods, queue_events or nothing)
    recorded.astype("<f4").tofile(path)
    return first, jumps


async def play(port, seconds, recorded=None):
    async with connect(port) as ws:
        page = Page(ws)
        await page.post("transport", "play", [])
        result = {}
        try:
            await page.read_for(seconds)
            result = {"events": page.counts(), "positions": playing_positions(page.events),
                      "clockRates": clock_rates(page.events)}
            if recorded:
                _, result["jumps"] = await record_ports(page, 375, recorded)
            await ws.close(code=1000)
        except websockets.exceptions.ConnectionClosed as e:
            # The host's own lines tell why; the events so far are still reported.
            print(f"connection closed by the host: {e}", file=sys.stderr)
        return result or {"events": page.counts(), "positions": playing_positions(page.events),
                          "clockRates": clock_rates(page.events)}


async def clip(port, wav, gain, pan, seconds, raw, recorded):
    with open(wav, "rb") as f:
        encoded = f.read()
    async with connect(port) as ws:
        page = Page(ws)
        registered = await page.call("sources", "registerEncoded", ["noise", encoded, os.path.basename(wav)])
        frames = int(registered["frames"])
        rate = float(registered["sampleRate"])
        doc = {"revision": 1,
               "tracks": [{"id": "t1", "kind": "audio", "gain": gain, "pan": pan}],
               "clips": [{"trackId": "t1", "sourceId": "noise", "startFrame": 0, "frameCount": frames}]}
        await page.call("session", "apply", [doc])
        await page.post("transport", "play", [])
        await page.read_for(seconds)
        events = list(page.events)  # the real-time part
        await page.post("transport", "stop", [])
        played_from, jumps = await record_ports(page, 750, recorded,
                                                     lambda: page.post("transport", "play", []))
        request = {"renderId": "r1", "channelCount": 2, "sampleRate": rate, "state": doc,
                   "range": {"startSeconds": 0.0, "durationSeconds": frames / rate}}
        rendered = await page.call("render", "render", [request])
        await ws.close(code=1000)
    channels = [c.values for c in rendered["channels"]]
    with open(raw, "wb") as f:
        for frame in zip(*channels):
            f.write(struct.pack("<2f", *frame))
    meters = [[t, m["peakL"], m["peakR"]] for t, e in events
              if isinstance(e, dict) and e.get("type") == "track-meters"
              for m in e["frames"] if m.get("trackId") == "t1"]
    return {"positions": playing_positions(events), "clockRates": clock_rates(events), "meters": meters,
            "renderFrames": len(channels[0]), "clipFrames": frames, "playedFrom": played_from,
            "jumps": jumps}


def half_maxima(events):
    """The max halves of every packed (min, max) pair of t1's "recording-peaks" events."""
    halves = []
    for _, event in events:
        if isinstance(event, dict) and event.get("type") == "recording-peaks" and event.get("trackId") == "t1":
            packed = event["packedMinMax"]
            for (word,) in struct.iter_unpack("<I", packed):
                halves.append(word >> 16)
    return halves


def half_to_float(h):
    return struct.unpack("<e", struct.pack("<H", h))[0]


async def record(port):
    async with connect(port) as ws:
        page = Page(ws)
        await page.post("transport", "play", [])
        arm = {"trackId": "t1", "input": {"kind": "device"}, "channelMode": "stereo", "monitoring": False}
        await page.call("recording", "arm", [arm])
        started = await page.call("recording", "start", [{"trackId": "t1"}])
        await page.read_for(1.0)
        stopped = await page.call("recording", "stop", [started["id"]])
        frames = int(stopped["frameCount"])
        pcm = await page.call("sources", "getPcm", [stopped["sourceId"], {"startFrame": 0, "frameCount": frames}])
        await page.read_for(0.1)
        await ws.close(code=1000)

    channels = [c.values for c in pcm["channels"]]
    rate = float(stopped["sampleRate"])
    crossings = []
    for values in channels:
        # Skip the start, where the loop-back may still carry the silence before the tone.
        body = values[len(values) // 10:]
        n = sum(1 for a, b in zip(body, body[1:]) if (a < 0.0) != (b < 0.0))
        crossings.append(n * rate / max(len(body) - 1, 1))
    halves = half_maxima(page.events)
    # By value: a negative half's bit pattern is larger than any positive one's.
    top = max(halves, key=half_to_float) if halves else 0
    return {"start": started, "stop": stopped, "frameCount": frames, "channels": len(channels),
            "crossingsPerSecond": crossings, "maxHalf": top, "maxPeak": half_to_float(top) if halves else 0.0,
            "peakHalves": sorted(set(h for h in halves if h >= 0x3000))}


def main():
    scenario, port = sys.argv[1], int(sys.argv[2])
    # A peer that waits for ever in a call (a JACK or socket call that never returns) prints
    # every thread's stack and ends, so the test fails saying where it waited.
    faulthandler.dump_traceback_later(PEER_DEADLINE, exit=True)
    if scenario == "close":
        result = asyncio.run(close(port))
    elif scenario == "unanswered":
        result = asyncio.run(unanswered(port))
    elif scenario == "play":
        result = asyncio.run(play(port, float(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else None))
    elif scenario == "clip":
        result = asyncio.run(clip(port, sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]),
                                  sys.argv[7], sys.argv[8]))
    elif scenario == "record":
        result = asyncio.run(record(port))
    else:
        raise SystemExit(f"unknown scenario {scenario}")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
