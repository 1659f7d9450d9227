"""Independent client of the recording contract host (python3-websockets).

recording_peer.py PORT: connects to ws://127.0.0.1:PORT/ with the page's Origin, speaks
"TV" frames written here from the frame layout alone (magic, version 1, envelope length,
compact JSON envelope padded to 4 bytes, binary section for byte and float arrays), and
records one take: capabilities, device list, arm, start, injected input, stop, the take's
audio read back, and the refusals the page relies on.
Exit status 0 when everything held; otherwise a message on stderr and status 1.
"""
import asyncio
import json
import struct
import sys

import websockets

ORIGIN = "http://localhost:44631"


class Undefined:
    def __eq__(self, other):
        return isinstance(other, Undefined)

    def __repr__(self):
        return "undefined"


class F32:
    """A 32-bit float array payload."""

    def __init__(self, values):
        self.values = list(values)

    def __eq__(self, other):
        return isinstance(other, F32) and self.values == other.values

    def __repr__(self):
        return f"F32({len(self.values)})"


def encode_payload(value, section):
    if isinstance(value, Undefined):
        return {"$u": 1}
    if isinstance(value, F32):
        section.extend(b"\0" * (-len(section) % 4))
        offset = len(section)
        section.extend(struct.pack(f"<{len(value.values)}f", *value.values))
        return {"$b": {"k": "f32", "o": offset, "n": 4 * len(value.values)}}
    if isinstance(value, (bytes, bytearray)):
        section.extend(b"\0" * (-len(section) % 4))
        offset = len(section)
        section.extend(value)
        return {"$b": {"k": "u8", "o": offset, "n": len(value)}}
    if isinstance(value, list):
        return [encode_payload(v, section) for v in value]
    if isinstance(value, dict):
        out = {k: encode_payload(v, section) for k, v in value.items()}
        return {"$esc": out} if any(k in out for k in ("$b", "$u", "$esc")) else out
    return value


def decode_payload(value, section):
    if isinstance(value, list):
        return [decode_payload(v, section) for v in value]
    if isinstance(value, dict):
        if "$u" in value:
            return Undefined()
        if "$b" in value:
            ref = value["$b"]
            data = section[ref["o"]:ref["o"] + ref["n"]]
            if ref["k"] == "f32":
                return F32(struct.unpack(f"<{len(data) // 4}f", data))
            return bytes(data)
        if "$esc" in value:
            value = value["$esc"]
        return {k: decode_payload(v, section) for k, v in value.items()}
    return value


def encode_frame(stream, frame_type, payload, frame_id=None, channel=None):
    section = bytearray()
    body = encode_payload(payload, section)
    envelope = {"s": stream}
    if channel is not None:
        envelope["c"] = channel
    envelope["t"] = frame_type
    if frame_id is not None:
        envelope["id"] = frame_id
    envelope["p"] = body
    text = json.dumps(envelope, separators=(",", ":"), ensure_ascii=False).encode()
    frame = bytearray(b"TV" + struct.pack("<HI", 1, len(text)) + text)
    frame.extend(b"\0" * (-len(frame) % 4))
    frame.extend(section)
    frame.extend(b"\0" * (-len(frame) % 4))
    return bytes(frame)


def decode_frame(data):
    if data[:2] != b"TV":
        raise SystemExit(f"frame without the magic: {data[:2]!r}")
    version, length = struct.unpack_from("<HI", data, 2)
    if version != 1:
        raise SystemExit(f"frame version {version}")
    envelope = json.loads(data[8:8 + length])
    start = 8 + length + (-(8 + length) % 4)
    return envelope, decode_payload(envelope.get("p"), data[start:])


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.control_posts = []

    async def request(self, stream, payload):
        self.next_id += 1
        frame_id = self.next_id
        await self.ws.send(encode_frame(stream, "req", payload, frame_id=frame_id))
        while True:
            envelope, value = decode_frame(await asyncio.wait_for(self.ws.recv(), 10))
            if envelope["t"] in ("res", "err") and envelope["s"] == stream and envelope.get("id") == frame_id:
                return envelope["t"], value
            if envelope["t"] == "post" and envelope["s"] == "control":
                self.control_posts.append(value)

    async def call(self, surface, method, args):
        return await self.request("engine", {"kind": "call", "surface": surface, "method": method, "args": args})

    async def control_post(self, payload):
        await self.ws.send(encode_frame("control", "post", payload, channel="sync"))
        kind, value = await self.request("control", {"kind": "ping"})
        expect("ping", (kind, value), ("res", None))


def expect(what, got, wanted):
    if got != wanted:
        raise SystemExit(f"{what}: got {got!r}, wanted {wanted!r}")


async def record(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", origin=ORIGIN, max_size=None,
                                  compression=None) as ws:
        page = Page(ws)
        expect("capabilities", await page.call("engine", "queryCapabilities", []),
               ("res", {"tabCapture": False, "outputDeviceSelection": False, "audioInput": True,
                        "inputDeviceSelection": True, "inputMonitoring": False, "midiInput": False,
                        "outputSampleRate": None}))
        expect("devices", await page.call("devices", "list", []),
               ("res", [{"id": "scripted:input", "label": "Scripted Input", "kind": "input"},
                        {"id": "scripted:output", "label": "Scripted Output", "kind": "output"}]))
        arm = {"trackId": "t1", "input": {"kind": "device", "deviceId": "scripted:input"},
               "channelMode": "stereo", "monitoring": False}
        expect("arm", await page.call("recording", "arm", [arm]), ("res", Undefined()))
        expect("start", await page.call("recording", "start", [{"trackId": "t1"}]),
               ("res", {"id": "rec-1", "anchorPositionSeconds": 0, "outputLatencySeconds": 0,
                        "outputLatencySource": "outputLatency"}))

        # A ramp whose values are exact in 32-bit floats, in two pushes.
        ramp = [i / 512.0 - 0.5 for i in range(480)]
        for part in (ramp[:100], ramp[100:]):
            await page.control_post({"kind": "emit",
                                     "emit": {"kind": "recordingInput", "id": "rec-1", "channels": [F32(part)]}})
        expect("control errors", page.control_posts, [])
        expect("stop", await page.call("recording", "stop", ["rec-1"]),
               ("res", {"sourceId": "take-1", "frameCount": 480, "sampleRate": 48000}))
        kind, pcm = await page.call("sources", "getPcm", ["take-1", {"startFrame": 0, "frameCount": 480}])
        expect("getPcm", (kind, pcm.get("channels")), ("res", [F32(ramp)]))
        expect("stop again", await page.call("recording", "stop", ["rec-1"]),
               ("err", {"message": "Unknown recording: rec-1"}))
        expect("input2", await page.call("recording", "arm", [dict(arm, trackId="t2", channelMode="input2")]),
               ("err", {"message": "recording.arm refused: channelMode 'input2' needs an input with at least "
                                   "two channels"}))

        await page.control_post({"kind": "emit", "emit": {"kind": "recordingInput", "id": "rec-1",
                                                          "channels": [F32([0.0])]}})
        expect("late input", page.control_posts, [{"kind": "error", "message": "Unknown recording: rec-1"}])
        await ws.close(code=1000)


def main():
    asyncio.run(record(int(sys.argv[1])))


if __name__ == "__main__":
    main()
