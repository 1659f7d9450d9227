// The shell's local services in a real browser, Debian's Chromium driven by playwright-core,
// against one of two programs:
// - the services host on 127.0.0.1:44631 with the build's engine host (stepped, with the
//   audio cache);
// - with --desktop, the real tarvik-desktop (needs a display and a session bus) in audio
//   mode on the simulated default device with the pinned bank beside it.
//   node browser_test.mjs [--desktop] PROGRAM PLAYWRIGHT_DIR CHROMIUM WORK_DIR
// Prints one line per check; exit status 0 when every check held.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";

const cli = process.argv.slice(2);
const desktop = cli[0] === "--desktop";
if (desktop) cli.shift();
const [program, playwrightDir, chromiumPath, workRoot] = cli;
if (!workRoot) {
  console.error("usage: browser_test.mjs [--desktop] PROGRAM PLAYWRIGHT_DIR CHROMIUM WORK_DIR");
  process.exit(2);
}
const require = createRequire(path.resolve(playwrightDir, "node_modules", "x.js"));
const { chromium } = require("playwright-core");

const ORIGIN = "http://localhost:44631";
let failures = 0;
function check(what, ok, detail = "") {
  console.log((ok ? "ok   " : "FAIL ") + what + (ok || !detail ? "" : ": " + detail));
  if (!ok) failures += 1;
}

// A fresh home: the program's data directory and the test's fixture, a 2-second 440 Hz
// stereo tone at 48 kHz (the simulated device's rate).
fs.mkdirSync(workRoot, { recursive: true });
const work = fs.mkdtempSync(path.join(workRoot, "browser-"));
const wavPath = path.join(work, "tone.wav");
execFileSync("sox", ["-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", wavPath,
                     "synth", "2", "sine", "440", "vol", "0.5"]);
const wavBytes = fs.readFileSync(wavPath);
const wavHash = execFileSync("sha256sum", [wavPath]).toString().split(" ")[0];
const dataHome = path.join(work, "data");

// The WAV's interleaved 16-bit samples, read from its "data" chunk, one array per channel
// of 32-bit floats s / 32768.
function expectedChannels(bytes, channelCount) {
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString("ascii", at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === "data") {
      const out = Array.from({ length: channelCount }, () => []);
      for (let i = 0; i + 1 < size; i += 2) {
        out[(i / 2) % channelCount].push(Math.fround(bytes.readInt16LE(at + 8 + i) / 32768));
      }
      return out;
    }
    at += 8 + size + (size % 2);
  }
  throw new Error("no data chunk");
}
const expected = expectedChannels(wavBytes, 2);
const frames = expected[0].length;

// Sign changes per second of a plane at 48 kHz.
function crossingsPerSecond(plane) {
  let n = 0;
  for (let i = 1; i < plane.length; i++) if ((plane[i - 1] < 0) !== (plane[i] < 0)) n += 1;
  return n / (plane.length / 48000);
}

const MIDI_PORT = "20:0=Caf%C3%A9 %FF%FE keys";
const MIDI_DEVICES = '{"type":"devices","devices":[{"id":"20:0","name":"Caf\u00e9 \ufffd\ufffd keys","state":"connected"}]}';

// The program's standard output and error (the desktop's page console among them).
let programOutput = "";
let engineChild;
let host;
let hostExited;
function startServices() {
  // The services host's MIDI input runs on the scripted layer with one port whose name is
  // not UTF-8 ("%XX" is a byte).
  const env = { ...process.env, HOME: work, XDG_DATA_HOME: dataHome, TARVIK_ENGINE_AUDIO: "off",
                TARVIK_TEST_MIDI_PORTS: MIDI_PORT };
  if (desktop) {
    delete env.TARVIK_TEST_MIDI_PORTS;
    // Audio mode; the main window shows the probe page, which runs its own steps once.
    delete env.TARVIK_ENGINE_AUDIO;
    env.TARVIK_PROBE = "1";
    // The simulated audio devices, whatever JACK server runs on the machine.
    env.TARVIK_SIM_AUDIO_DRIVER = "timer";
  }
  programOutput = "";
  host = spawn(program, [], { env, stdio: ["ignore", desktop ? "pipe" : "inherit", desktop ? "pipe" : "inherit"] });
  if (desktop) {
    host.stdout.on("data", (d) => (programOutput += d));
    host.stderr.on("data", (d) => (programOutput += d));
  }
  hostExited = new Promise((resolve) => host.on("exit", (code, signal) => resolve({ code, signal })));
}

// The children of `parent` with their arguments (argv[0] left out), read from /proc.
function childrenOf(parent) {
  const found = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "latin1");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== parent) continue;
      const argv = fs.readFileSync(`/proc/${name}/cmdline`).toString("utf8").split("\0");
      if (argv.at(-1) === "") argv.pop();
      found.push({ pid: Number(name), program: argv[0], args: argv.slice(1) });
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

async function waitFor(what, test, ms = 30000) {
  const deadline = Date.now() + ms;
  while (!test()) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The status route's answer. The services answer it once the launcher has decided, which
// takes at most its port wait (60 s through the test hook, set by the test command).
function getStatus() {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port: 44631, path: "/engine-host.json",
                           headers: { Host: "localhost:44631" } }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(JSON.parse(body)));
    });
    req.setTimeout(90000, () => req.destroy(new Error("no answer within 90 s")));
    req.on("error", reject);
  });
}

async function waitForServices() {
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      return await getStatus();
    } catch (e) {
      if (Date.now() > deadline) throw new Error("the services host did not answer: " + e.message);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// Resolves with the first console line of `page` that `test` accepts.
function consoleLine(page, test, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no console line: " + what)), 15000);
    page.on("console", (m) => {
      if (test(m.text(), m)) {
        clearTimeout(timer);
        resolve(m.text());
      }
    });
  });
}

let browser;
try {
  startServices();
  const status = await waitForServices();
  if (status.state !== "ready") throw new Error("the engine host is not ready: " + JSON.stringify(status));
  if (desktop) {
    check("/engine-host.json: ready in audio mode with the bank",
          JSON.stringify(status) === JSON.stringify({ state: "ready", port: status.port, audio: true, bank: true,
                                                           audioPlatform: "simulated" }) &&
          Number.isInteger(status.port), JSON.stringify(status));
    // The engine host child's arguments: audio mode, the cache, the library, the pinned bank
    // beside the program.
    const children = childrenOf(host.pid).filter((c) => c.program.endsWith("tarvik-engine-host"));
    const data = path.join(dataHome, "com.tarvik.desktop");
    const wanted = ["--audio", "--audio-cache-dir", fs.realpathSync(path.join(data, "audio-cache")),
                    "--asset-library-dir", fs.realpathSync(path.join(data, "asset-library")),
                    "--instrument-bank-pinned", "--instrument-bank",
                    path.join(path.dirname(fs.realpathSync(program)), "resources", "GeneralUser-GS.sf3")];
    engineChild = children[0]?.pid;
    check("the engine host's arguments", children.length === 1 &&
          JSON.stringify(children[0].args) === JSON.stringify(wanted), JSON.stringify(children));
    // Audio mode serves one connection at a time: the main window's probe page has its turn
    // first.
    await waitFor("the main window's probe page", () => /tarvik-probe: (samples|error)/.test(programOutput), 60000);
    check("the main window's probe page ran", programOutput.includes("tarvik-probe: samples 1x100"),
          programOutput.split("\n").filter((l) => l.includes("tarvik-probe")).join(" | "));
  } else {
    check("/engine-host.json is ready", status.state === "ready" && Number.isInteger(status.port), JSON.stringify(status));
  }

  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });
  const page = await browser.newPage();

  // The index page (its engine socket stays open, so not in audio mode): the engine socket
  // opens, the MIDI bridge sends its devices message.
  if (!desktop) {
    const engineOpen = consoleLine(page, (t) => t === "tarvik-page: engine-socket open", "engine socket");
    const midi = consoleLine(page, (t) => t.startsWith("tarvik-page: midi "), "midi");
    const isolated = consoleLine(page, (t) => t.startsWith("tarvik-page: cross-origin-isolated "), "isolation");
    await page.goto(ORIGIN + "/");
    check("the page reads the engine status", (await page.evaluate(async () =>
      (await (await fetch("/engine-host.json", { cache: "no-store" })).json()).state)) === "ready");
    await engineOpen;
    check("the WebSocket to the engine's port opens", true);
    check("/ws/midi delivers a devices message", (await midi).startsWith('tarvik-page: midi {"type":"devices",'),
          await midi);
    // A port name that is not UTF-8 reaches Chromium with U+FFFD in its place, and the
    // socket stays open (an invalid text frame would fail it).
    const listed = await page.evaluate(() => new Promise((resolve) => {
      const socket = new WebSocket("ws://localhost:44631/ws/midi");
      const seen = [];
      const timer = setTimeout(() => resolve({ seen, closed: "no devices message with the port in 10 s" }), 10000);
      socket.onmessage = (e) => {
        seen.push(e.data);
        if (e.data.includes('"id":"20:0"')) {
          clearTimeout(timer);
          socket.close();
          resolve({ seen, message: e.data });
        }
      };
      socket.onclose = (e) => { clearTimeout(timer); resolve({ seen, closed: e.code }); };
    }));
    check("a port name that is not UTF-8 arrives with U+FFFD",
          listed.message === MIDI_DEVICES,
          JSON.stringify(listed));
    check("crossOriginIsolated", (await isolated) === "tarvik-page: cross-origin-isolated true", await isolated);
    check("crossOriginIsolated (evaluated)", await page.evaluate(() => window.crossOriginIsolated));

    // Another loopback port, listening: the policy refuses it and nothing ever connects.
    let reached = 0;
    const other = net.createServer((s) => { reached += 1; s.destroy(); });
    await new Promise((r) => other.listen(0, "127.0.0.1", r));
    const otherPort = other.address().port;
    const both = await page.evaluate(async ([enginePort, otherPort]) => {
      const outcome = (url) => new Promise((resolve) => {
        let violation = null;
        const onViolation = (e) => { if (e.blockedURI.startsWith(url.slice(0, -1))) violation = e.effectiveDirective; };
        document.addEventListener("securitypolicyviolation", onViolation);
        const done = (what) => { document.removeEventListener("securitypolicyviolation", onViolation);
                                 resolve({ what, violation }); };
        let socket;
        try { socket = new WebSocket(url); } catch (e) { return done("threw " + e.name); }
        socket.onopen = () => { socket.close(); done("open"); };
        socket.onerror = () => setTimeout(() => done("error"), 100);
      });
      return { engine: await outcome("ws://127.0.0.1:" + enginePort + "/"),
               other: await outcome("ws://127.0.0.1:" + otherPort + "/") };
    }, [status.port, otherPort]);
    check("the engine's port opens in the same page", both.engine.what === "open", JSON.stringify(both.engine));
    check("another loopback port is refused by the policy",
          both.other.what !== "open" && both.other.violation === "connect-src" && reached === 0,
          JSON.stringify(both.other) + " connections " + reached);
    other.close();
  }

  // The probe page: upload under Chromium's SHA-256, again, touch; then the engine reads it
  // back (after the page's own steps, which hold audio mode's one connection meanwhile).
  const probeDone = consoleLine(page, (t) => /^tarvik-probe: (samples|error)/.test(t), "the probe's own steps");
  await page.goto(ORIGIN + "/probe.html");
  await probeDone;
  const result = await page.evaluate(async ([bytes, frameCount]) => {
    const p = window.tarvikProbe;
    const wav = new Uint8Array(bytes);
    const first = await p.upload(wav);
    const again = await p.upload(wav);
    const touched = await p.touch(first.hex);
    // Audio mode serves one connection at a time and refuses others meanwhile: the engine
    // may still be ending the previous one (the main window's probe, or the steps above),
    // which on a loaded machine takes seconds. Its socket opens once it has.
    let read;
    const deadline = Date.now() + 60000;
    for (;;) {
      try {
        read = await p.readBack(first.hex, frameCount);
        break;
      } catch (e) {
        if (Date.now() > deadline || e.message !== "engine socket failed") {
          throw new Error("the engine's socket did not open within 60 s: " + e.message);
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    const { registered, pcm } = read;
    return { first, again, touched, registered: { ...registered, fileName: registered.fileName },
             sampleRate: pcm.sampleRate, channels: pcm.channels.map((c) => Array.from(c)) };
  }, [[...wavBytes], frames + 64]);
  check("Chromium's SHA-256 is sha256sum's", result.first.hex === wavHash, result.first.hex + " " + wavHash);
  check("first upload: 201 created", result.first.status === 201 && result.first.text === "created",
        JSON.stringify(result.first));
  check("second upload: 204", result.again.status === 204 && result.again.text === "", JSON.stringify(result.again));
  check("touch: 204", result.touched === 204, String(result.touched));
  check("registerByContentId: containerHash", result.registered.containerHash === wavHash,
        JSON.stringify(result.registered));
  check("registerByContentId: rate, frames, channels",
        result.registered.sampleRate === 48000 && result.registered.frames === frames &&
        result.registered.channelCount === 2, JSON.stringify(result.registered));
  // Each channel: the WAV's samples / 32768 exactly, then zeros past the end; 880 zero
  // crossings a second for 440 Hz.
  const exact = result.sampleRate === 48000 && result.channels.length === 2 && result.channels.every((got, c) =>
    got.length === frames + 64 && expected[c].every((s, i) => Object.is(got[i], s)) &&
    got.slice(frames).every((s) => s === 0));
  check("getPcm: the WAV's samples / 32768, exactly", exact,
        result.channels.map((got, c) => `${got.length} samples, first ${got.slice(0, 4)} wanted ${expected[c].slice(0, 4)}`)
          .join("; "));
  const crossings = result.channels.map((got) => crossingsPerSecond(got.slice(0, frames)));
  check("getPcm: 880 +/- 4 zero crossings per second", crossings.length === 2 &&
        crossings.every((n) => Math.abs(n - 880) <= 4), JSON.stringify(crossings));

  if (!desktop) {
    // While it runs, a second services host finds the port busy: the box's text, status 1,
    // and no engine host of its own.
    const busy = spawn(program, [], { env: { ...process.env, HOME: work, XDG_DATA_HOME: path.join(work, "other") },
                                          stdio: ["ignore", "ignore", "pipe"] });
    let busyErr = "";
    busy.stderr.on("data", (d) => (busyErr += d));
    const busyEnd = await new Promise((resolve) => busy.on("exit", (code) => resolve(code)));
    check("a busy port: status 1 and the box's text", busyEnd === 1 &&
          busyErr.startsWith("tar.vik could not start its local server on port 44631.\n\n" +
                             "cannot start HTTP asset server on 127.0.0.1:44631: ") &&
          busyErr.endsWith("\n\nClose the application using the port and relaunch.\n") &&
          !fs.existsSync(path.join(work, "other")), JSON.stringify({ busyEnd, busyErr }));
  }
} catch (e) {
  check("the run", false, e.stack ?? String(e));
} finally {
  if (browser) await browser.close();
  if (!host) process.exit(1);
  host.kill("SIGTERM");
  const end = await hostExited;
  if (desktop) {
    // The engine host follows its parent out (its parent watch).
    const engines = engineChild ? [engineChild] : [];
    const gone = () => engines.every((pid) => !fs.existsSync(`/proc/${pid}`) ||
                                              fs.readFileSync(`/proc/${pid}/stat`, "latin1").includes(") Z "));
    try {
      await waitFor("the engine host to end", gone, 10000);
      check("the engine host ends with the shell", true);
    } catch {
      check("the engine host ends with the shell", false, String(engines));
      for (const pid of engines) try { process.kill(pid, "SIGKILL"); } catch {}
    }
    if (failures > 0) console.log("tarvik-desktop's output:\n" + programOutput);
  } else {
    check("the services host ends on SIGTERM", end.code === 0, JSON.stringify(end));
  }
}

// Without a data directory: three lines in order, and the engine host still starts.
if (!desktop) try {
  const env = { ...process.env, TARVIK_ENGINE_AUDIO: "off" };
  delete env.HOME;
  delete env.XDG_DATA_HOME;
  const bare = spawn(program, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  bare.stderr.on("data", (d) => (err += d));
  const bareEnd = new Promise((resolve) => bare.on("exit", (code) => resolve(code)));
  const status = await waitForServices();
  bare.kill("SIGTERM");
  // The shell's own lines (the engine host it starts shares its standard error).
  const shellLines = err.split("\n").filter((l) => l.startsWith("tar.vik: ")).map((l) => l + "\n").join("");
  check("no data directory: the three lines in order",
        shellLines === "tar.vik: audio cache path unavailable: unknown path\n" +
                "tar.vik: asset library unavailable: unknown path\n" +
                "tar.vik: file-save cleanup journal unavailable: unknown path\n", JSON.stringify(err));
  check("no data directory: the engine host is ready without a cache", status.state === "ready",
        JSON.stringify(status));
  check("no data directory: ends on SIGTERM", (await bareEnd) === 0);
} catch (e) {
  check("the run without a data directory", false, e.stack ?? String(e));
}
fs.rmSync(work, { recursive: true, force: true });
process.exit(failures === 0 ? 0 : 1);
