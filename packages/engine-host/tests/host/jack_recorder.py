"""A JACK client that records what the engine host plays, exactly (python3-jack-client).

The server runs in freewheel mode while it records: each cycle runs every client in graph
order and waits for all of them, with no deadline, so no period is dropped, repeated or
torn, whatever the machine's load. The recorder also holds the graph between the periods
it was granted: the engine renders nothing while the recorder waits, so a request queued
meanwhile (a post, then a round trip) takes effect exactly at the start of the next
recorded period. Recorded period k holds frames [128 k, 128 k + 128) of the engine's
timeline as the test sees it: the engine's own offline render of the same events placed
at those frames is what it must equal.

The server gives up on a client that holds a freewheel cycle for 10 s, so the recorder
never holds one longer than HOLD_LIMIT: past it the recording is marked broken (the test
then fails saying so) and the graph runs on.
"""
import subprocess
import threading
import time

import jack
import numpy as np

HOLD_LIMIT = 8.0
# Freewheel cycles let pass before the first recorded period: a client still late in its
# last real-time cycle when the server switched (on a loaded machine) can overlap the first
# freewheel cycles; from then on every cycle waits for every client.
SETTLE_CYCLES = 16
# How long the engine's ports are awaited, in seconds: JACK's clients block while a server
# does not answer.
JACK_WAIT = 60


def engine_ports():
    """The engine host's two output ports, once the server lists them."""
    end = time.monotonic() + JACK_WAIT
    while time.monotonic() < end:
        out = subprocess.run(["jack_lsp"], capture_output=True, text=True, timeout=JACK_WAIT).stdout.split("\n")
        ports = [p for p in out if p.endswith(":out_1") or p.endswith(":out_2")]
        if len(ports) == 2:
            return sorted(ports)
        time.sleep(0.02)
    raise SystemExit(f"the engine's output ports did not appear within {JACK_WAIT} s")


class Broken(Exception):
    pass


class GatedRecorder:
    def __init__(self, sources, capacity_frames, name="tarvik-recorder"):
        self.client = jack.Client(name, no_start_server=True)
        self.period = self.client.blocksize
        self.rate = self.client.samplerate
        self.data = np.zeros((capacity_frames // self.period * self.period, len(sources)), dtype=np.float32)
        self.capacity = len(self.data) // self.period
        self.frame_times = np.zeros(self.capacity, dtype=np.int64)
        self.recorded = 0  # periods stored
        self.granted = 0  # periods the graph may run before the recorder holds it
        self.armed = False  # storing and holding (only while the server freewheels)
        self.freewheeling = False
        self.freewheel_cycles = 0  # cycles run since the server began to freewheel
        self.broken = None  # why the recording is not exact, if it is not
        self.condition = threading.Condition()
        self.ports = [self.client.inports.register(f"in_{i + 1}") for i in range(len(sources))]
        self.client.set_process_callback(self._process)
        self.client.set_freewheel_callback(self._freewheel)
        self.client.activate()
        for source, port in zip(sources, self.ports):
            self.client.connect(source, port)

    def _freewheel(self, starting):
        with self.condition:
            self.freewheeling = starting
            self.freewheel_cycles = 0
            self.condition.notify_all()

    def _process(self, frames):
        with self.condition:
            if self.freewheeling:
                self.freewheel_cycles += 1
            if not self.armed or self.freewheel_cycles <= SETTLE_CYCLES or self.broken:
                return
            if frames != self.period or self.recorded >= self.capacity:
                self.broken = f"a period of {frames} frames, or past the capacity of {self.capacity} periods"
                self.condition.notify_all()
                return
            at = self.recorded * self.period
            for c, port in enumerate(self.ports):
                self.data[at:at + frames, c] = port.get_array()
            self.frame_times[self.recorded] = self.client.last_frame_time
            self.recorded += 1
            self.condition.notify_all()
            if self.recorded >= self.granted:
                if not self.condition.wait_for(lambda: self.recorded < self.granted or not self.armed, HOLD_LIMIT):
                    self.broken = f"the graph was held for more than {HOLD_LIMIT} s after period {self.recorded}"
                    self.condition.notify_all()

    def start(self, timeout=60):
        """Freewheels the server and records from the next period on; holds the graph after
        that period (recorded period 0)."""
        self.client.set_freewheel(True)
        with self.condition:
            if not self.condition.wait_for(lambda: self.freewheeling, timeout):
                raise Broken(f"the server did not freewheel within {timeout} s")
            self.armed = True
        self.wait(0, timeout)

    def run(self, periods, timeout=60):
        """Lets the graph run `periods` more periods and waits until they are recorded.
        Returns the index of the first of them."""
        with self.condition:
            first = self.recorded
            self.granted = first + periods
            self.condition.notify_all()
        self.wait(first + periods - 1, timeout)
        return first

    def wait(self, last_index, timeout):
        with self.condition:
            done = self.condition.wait_for(lambda: self.recorded > last_index or self.broken, timeout)
            if self.broken:
                raise Broken(self.broken)
            if not done:
                raise Broken(f"period {last_index} was not recorded within {timeout} s")

    async def record(self, loop, periods, queue_events):
        """Starts, awaits `queue_events()` (posts whose round trips are back) while the
        graph is held, then records `periods` periods. Returns (the first period the
        events sounded in, the recording, its jumps)."""
        try:
            await loop.run_in_executor(None, self.start)
            await queue_events()
            first = self.recorded
            await loop.run_in_executor(None, self.run, periods)
            jumps = self.jumps()
        finally:
            recorded = await loop.run_in_executor(None, self.close)
        return first, recorded, jumps

    def close(self):
        """Lets the graph go, deactivates the client while the server still freewheels, then
        ends freewheeling and closes the client. The recording: (frames, channels) float32.

        libjack ends a deactivated client's process thread with pthread_cancel. On the
        real-time graph a cycle does not wait for its clients, so on a loaded machine that
        thread can still be running this callback (or waiting for the interpreter's lock)
        for an earlier cycle; cancelled there, it leaves the interpreter's lock taken and
        the peer waits for ever. While the server freewheels every cycle waits for every
        client, so by the time the deactivation has taken effect the thread is back in
        libjack's own wait, where cancelling it is safe."""
        with self.condition:
            self.armed = False
            self.condition.notify_all()
        try:
            self.client.deactivate()
            self.client.set_freewheel(False)
        finally:
            self.client.close()
        return self.data[:self.recorded * self.period]

    def jumps(self):
        """The recorded periods (index, frames since the one before) that did not follow the
        one before on the server's timeline; at most ten."""
        times = self.frame_times[:self.recorded]
        steps = np.diff(times)
        return [[int(i) + 1, int(steps[i])] for i in np.nonzero(steps != self.period)[0][:10]]
