"""Independent client of the engine host's instruments in audio mode (python3-websockets).

instrument_peer.py SCENARIO PORT ARGS... connects to ws://127.0.0.1:PORT/ with the page's
Origin and speaks "TV" frames (the frame layout of recording_peer.py):

  renders OUTDIR KITDIR [BADKICK]
      registers every file of KITDIR as a "drum-sample" under "drum-sha256:" + its SHA-256
      (with BADKICK, "36-kick.flac"'s id gets other bytes), applies a session with a drum
      track, waits for the kit's "drum-kit-state", then asks "render"."render" for one track
      per render (drum; with no BADKICK also "ora" and "gm-player") and writes each render
      as OUTDIR/NAME.f32: the left channel's floats, then the right channel's.
  previews OUTDIR KITDIR
      registers the kit, applies a session with an "ora", a "gm-player" and a drum track,
      and records the engine's JACK output ports (jack_recorder.py: the server freewheels
      and the graph is held while each preview is posted) while it plays previews: "ora"
      key 57 for 1 s, then "gm-player" key 69 until "stopAll", then a drum hit on key 36.
      It reports the period each preview sounded from and the "ora" track's
      "track-meters" peaks while its note was held, and writes OUTDIR/recorded.f32 and
      the offline render of clips holding the same notes at the same frames,
      OUTDIR/rendered.f32 (float32 frames, left then right).

It prints one JSON object on stdout; exit status 1 with a message on stderr when the host
answered something unexpected.
"""
import asyncio
import faulthandler
import hashlib
import json
import os
import struct
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from audio_peer import PEER_DEADLINE, Page, connect  # noqa: E402
from jack_recorder import JACK_WAIT, GatedRecorder, engine_ports  # noqa: E402

RATE = 48000
ORA_VALUES = {"oscA-waveform": 2, "oscA-level": 1, "filter-type": 4, "amp-sustain": 1, "amp-release": 0.1,
              "master-volume": 0.5}


def note(pitch, tick, duration, velocity):
    return {"pitch": pitch, "startTick": tick, "durationTicks": duration, "velocity": velocity}


def midi_track(track_id, instrument):
    return {"id": track_id, "kind": "midi", "gain": 1, "pan": 0, "instrument": instrument}


DRUM = {"instrumentId": "drum-sampler", "values": {"kit": 0}}
ORA = {"instrumentId": "ora", "values": ORA_VALUES}
GM = {"instrumentId": "gm-player", "activePresetId": "0-0-0"}


def session(tracks, clips, revision=1):
    return {"revision": revision, "tracks": tracks, "clips": clips}


def clip(track_id, notes, frames):
    return {"trackId": track_id, "midiNotes": notes, "startFrame": 0, "frameCount": frames}


async def register_kit(page, kit_dir, bad_kick):
    for name in sorted(os.listdir(kit_dir)):
        with open(os.path.join(kit_dir, name), "rb") as f:
            data = f.read()
        asset_id = "drum-sha256:" + hashlib.sha256(data).hexdigest()
        if bad_kick and name == "36-kick.flac":
            data = b"not the kick"
        answer = await page.call("assetResidency", "register", ["drum-sample", asset_id, data])
        if answer.get("status") not in ("registered", "already-resident"):
            raise SystemExit(f"register {name}: {answer!r}")


async def kit_states(page, seconds):
    """The "drum-kit-state" events so far, reading on until the kit thread reported (a
    "ready", or an "error" with its reason) or `seconds` passed. (The refresh that stages
    the kit reports it as an "error" without reason until it is prepared.)"""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        states = [e for _, e in page.events if isinstance(e, dict) and e.get("type") == "drum-kit-state"]
        if any(e["state"].get("status") == "ready" or "reason" in e for e in states):
            return states
        await page.read_for(0.05)
    return []


async def render(page, state, frames, out_path):
    request = {"renderId": os.path.basename(out_path), "channelCount": 2, "sampleRate": RATE, "state": state,
               "range": {"startSeconds": 0, "durationSeconds": frames / RATE}}
    answer = await page.call("render", "render", [request])
    channels = [c.values for c in answer["channels"]]
    with open(out_path, "wb") as f:
        for values in channels:
            f.write(struct.pack(f"<{len(values)}f", *values))
    return len(channels[0])


async def renders(port, out_dir, kit_dir, bad_kick):
    async with connect(port) as ws:
        page = Page(ws)
        await register_kit(page, kit_dir, bad_kick)
        drum_notes = [note(36, 0, 120, 1)] if bad_kick else [note(36, 0, 120, 1), note(38, 481, 120, 0.5),
                                                             note(37, 960, 120, 1)]
        drum_frames = 4800 if bad_kick else 60000
        drum = session([midi_track("t", DRUM)], [clip("t", drum_notes, drum_frames)])
        await page.call("session", "apply", [drum])
        await kit_states(page, 10.0)
        states = [e for _, e in page.events if isinstance(e, dict) and e.get("type") == "drum-kit-state"]
        frames = {"drum": await render(page, drum, drum_frames, os.path.join(out_dir, "drum.f32"))}
        if not bad_kick:
            ora = session([midi_track("t", ORA)], [clip("t", [note(57, 480, 960, 1)], 96000)])
            frames["ora"] = await render(page, ora, 96000, os.path.join(out_dir, "ora.f32"))
            gm = session([midi_track("t", GM)], [clip("t", [note(69, 480, 960, 0.8)], 72000)])
            frames["gm"] = await render(page, gm, 72000, os.path.join(out_dir, "gm.f32"))
        await page.read_for(0.2)
        await ws.close(code=1000)
    everything = [e for _, e in page.events if isinstance(e, dict) and e.get("type") == "drum-kit-state"]
    return {"kitStates": states, "allKitStates": everything, "frames": frames}


# The engine's frames per period on the test's server, and the periods of one second.
PERIOD = 128
SECOND = RATE // PERIOD


async def meter_peaks_after(page, track_id, count):
    """`count` "track-meters" peaks of `track_id` that the pump read after this call: the
    ones that arrive after a round trip, less the first (which it may have read before)."""
    await page.call("engine", "queryCapabilities", [])
    page.events = []
    peaks = []
    end = time.monotonic() + JACK_WAIT
    while len(peaks) < count + 1:
        if time.monotonic() > end:
            raise SystemExit(f"fewer than {count + 1} meter frames of {track_id} within {JACK_WAIT} s")
        await page.read_for(0.02)
        peaks = meter_peaks(page.events, track_id)
    return peaks[1:]


def meter_peaks(events, track_id):
    peaks = []
    for _, e in events:
        if isinstance(e, dict) and e.get("type") == "track-meters":
            for frame in e["frames"]:
                if frame.get("trackId") == track_id:
                    peaks.append([frame["peakL"], frame["peakR"]])
    return peaks


def note_clip(track_id, pitch, velocity, on_period, off_period):
    """A clip of one note, from the start of period `on_period` to that of `off_period`
    (480 ticks a beat at 120 beats a minute: 50 frames a tick at 48 kHz)."""
    frames = (off_period - on_period) * PERIOD
    return {"trackId": track_id, "startFrame": on_period * PERIOD, "frameCount": frames,
            "midiNotes": [note(pitch, 0, frames / 50, velocity)]}


async def previews(port, out_dir, kit_dir):
    """The previews on the engine's timeline: the server freewheels and the recorder holds
    the graph while each preview is posted, so each one sounds from the start of a known
    period; then the engine renders offline the session whose clips hold the same notes
    at the same frames, and both are written as float32 (frames, 2)."""
    async with connect(port) as ws:
        page = Page(ws)
        await register_kit(page, kit_dir, False)
        tracks = [midi_track("t-ora", ORA), midi_track("t-gm", GM), midi_track("t-drum", DRUM)]
        await page.call("session", "apply", [session(tracks, [])])
        states = await kit_states(page, 10.0)
        loop = asyncio.get_running_loop()
        recorder = GatedRecorder(engine_ports(), 8 * RATE)
        at = {}
        try:
            await loop.run_in_executor(None, recorder.start)

            async def preview(name, method, args, periods):
                await page.post("preview", method, args)  # queued once its round trip is back
                at[name] = recorder.recorded
                await loop.run_in_executor(None, recorder.run, periods)

            await loop.run_in_executor(None, recorder.run, SECOND // 2)
            await preview("oraOn", "noteOn", ["t-ora", 57, 1], SECOND)
            peaks = await meter_peaks_after(page, "t-ora", 2)
            await preview("oraOff", "noteOff", ["t-ora", 57], SECOND * 3 // 5)
            await preview("gmOn", "noteOn", ["t-gm", 69, 0.8], SECOND // 2)
            await preview("gmStop", "stopAll", ["t-gm"], SECOND * 3 // 5)
            await preview("drumOn", "noteOn", ["t-drum", 36, 1], SECOND // 2)
            await preview("drumOff", "noteOff", ["t-drum", 36], SECOND)
            jumps = recorder.jumps()
        finally:
            recorded = await loop.run_in_executor(None, recorder.close)
        recorded.astype("<f4").tofile(os.path.join(out_dir, "recorded.f32"))
        frames = len(recorded)
        clips = [note_clip("t-ora", 57, 1, at["oraOn"], at["oraOff"]),
                 note_clip("t-gm", 69, 0.8, at["gmOn"], at["gmStop"]),
                 note_clip("t-drum", 36, 1, at["drumOn"], at["drumOff"])]
        state = session(tracks, clips, revision=2)
        state["tempo"] = {"bpm": 120}
        request = {"renderId": "previews", "channelCount": 2, "sampleRate": RATE, "state": state,
                   "range": {"startSeconds": 0, "durationSeconds": frames / RATE}}
        answer = await page.call("render", "render", [request])
        rendered = [c.values for c in answer["channels"]]
        with open(os.path.join(out_dir, "rendered.f32"), "wb") as f:
            for frame in zip(*rendered):
                f.write(struct.pack("<2f", *frame))
        await ws.close(code=1000)
    return {"kitStates": states, "at": at, "recordedFrames": frames, "renderedFrames": len(rendered[0]),
            "jumps": jumps, "oraPeaks": peaks}


def main():
    # A peer that waits for ever in a call (a JACK or socket call that never returns) prints
    # every thread's stack and ends, so the test fails saying where it waited.
    faulthandler.dump_traceback_later(PEER_DEADLINE, exit=True)
    scenario, port = sys.argv[1], int(sys.argv[2])
    if scenario == "renders":
        result = asyncio.run(renders(port, sys.argv[3], sys.argv[4], len(sys.argv) > 5))
    elif scenario == "previews":
        result = asyncio.run(previews(port, sys.argv[3], sys.argv[4]))
    else:
        raise SystemExit(f"unknown scenario {scenario}")
    print(json.dumps(result))


if __name__ == "__main__":
    main()
