"""Independent client of the engine host's instruments in audio mode (python3-websockets).

instrument_peer.py SCENARIO PORT ARGS... connects to ws://127.0.0.1:PORT/ with the page's
Origin and speaks "TV" frames (the frame layout of recording_peer.py):

  renders OUTDIR KITDIR [BADKICK]
      registers every file of KITDIR as a "drum-sample" under "drum-sha256:" + its SHA-256
      (with BADKICK, "36-kick.flac"'s id gets other bytes), applies a session with a drum
      track, waits for the kit's "drum-kit-state", then asks "render"."render" for one track
      per render (drum; with no BADKICK also "ora" and "gm-player") and writes each render
      as OUTDIR/NAME.f32: the left channel's floats, then the right channel's.
  previews WAV KITDIR
      registers the kit, applies a session with an "ora", a "gm-player" and a drum track,
      records the engine's JACK output ports into WAV with jack_rec while it plays
      previews: "ora" key 57 for 1 s, then "gm-player" key 69 until "stopAll", then a drum
      hit on key 36, paced by the frames recorded (the dummy driver falls behind the wall
      clock on a loaded machine); reports the "ora" track's "track-meters" peaks while its note was held
      and the seconds into the recording at which each preview was sent.

It prints one JSON object on stdout; exit status 1 with a message on stderr when the host
answered something unexpected.
"""
import asyncio
import hashlib
import json
import os
import struct
import subprocess
import sys
import time

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from audio_peer import Page, connect  # noqa: E402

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


# How long the JACK tools and the engine's ports are awaited, in seconds: JACK's clients
# block while a server does not answer.
JACK_WAIT = 60


def engine_ports():
    end = time.monotonic() + JACK_WAIT
    while time.monotonic() < end:
        out = subprocess.run(["jack_lsp"], capture_output=True, text=True, timeout=JACK_WAIT).stdout.split("\n")
        ports = [p for p in out if p.endswith(":out_1") or p.endswith(":out_2")]
        if len(ports) == 2:
            return sorted(ports)
        time.sleep(0.02)
    raise SystemExit(f"the engine's output ports did not appear within {JACK_WAIT} s")


def recorded_frames(wav):
    """The frames jack_rec has written into WAV so far (32-bit stereo; its header counts
    as a few)."""
    try:
        return os.path.getsize(wav) // 8
    except OSError:
        return 0


async def until_recorded(page, wav, frames):
    """Reads events until jack_rec has written `frames` frames: the engine has played at
    least as many, however far behind the wall clock the server runs."""
    end = time.monotonic() + JACK_WAIT
    while recorded_frames(wav) < frames:
        if time.monotonic() > end:
            raise SystemExit(f"jack_rec did not reach {frames} frames within {JACK_WAIT} s")
        await page.read_for(0.02)


def meter_peaks(events, track_id, since, until):
    peaks = []
    for t, e in events:
        if since <= t <= until and isinstance(e, dict) and e.get("type") == "track-meters":
            for frame in e["frames"]:
                if frame.get("trackId") == track_id:
                    peaks.append([frame["peakL"], frame["peakR"]])
    return peaks


async def previews(port, wav, kit_dir):
    async with connect(port) as ws:
        page = Page(ws)
        await register_kit(page, kit_dir, False)
        tracks = [midi_track("t-ora", ORA), midi_track("t-gm", GM), midi_track("t-drum", DRUM)]
        await page.call("session", "apply", [session(tracks, [])])
        states = await kit_states(page, 10.0)
        ports = engine_ports()
        # 5 s of previews paced by the frames recorded, and room for the posts' own round
        # trips on a loaded machine (the server plays on while a post travels).
        recorder = subprocess.Popen(["jack_rec", "-f", wav, "-d", "12", "-b", "32"] + ports,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        # jack_rec records from the moment its ports are connected to the engine's.
        end = time.monotonic() + JACK_WAIT
        while time.monotonic() < end:
            listing = subprocess.run(["jack_lsp", "-c", ports[0]], capture_output=True, text=True,
                                     timeout=JACK_WAIT).stdout
            if len(listing.strip().split("\n")) > 1:
                break
            await page.read_for(0.02)
        await page.read_for(0.2)
        sent = {}

        async def at(name, surface_method, args):
            """Sends a preview; the frames recorded by then."""
            sent[name] = time.monotonic() - started
            await page.post("preview", surface_method, args)
            return recorded_frames(wav)

        async def hold(since, seconds):
            await until_recorded(page, wav, since + int(seconds * RATE))

        await hold(await at("oraOn", "noteOn", ["t-ora", 57, 1]), 1.0)
        held = (started + sent["oraOn"] + 0.3, time.monotonic())
        # The gaps outlast the releases by more than jack_rec's buffering.
        await hold(await at("oraOff", "noteOff", ["t-ora", 57]), 1.6)
        await hold(await at("gmOn", "noteOn", ["t-gm", 69, 0.8]), 0.5)
        await hold(await at("gmStop", "stopAll", ["t-gm"]), 1.3)
        await hold(await at("drumOn", "noteOn", ["t-drum", 36, 1]), 0.5)
        await at("drumOff", "noteOff", ["t-drum", 36])
        status = await asyncio.get_running_loop().run_in_executor(None, recorder.wait, JACK_WAIT)
        await ws.close(code=1000)
    return {"kitStates": states, "recorder": status, "sent": sent,
            "oraPeaks": meter_peaks(page.events, "t-ora", *held)}


def main():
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
