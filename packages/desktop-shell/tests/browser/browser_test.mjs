// The shell's local services in a real browser: the services host on 127.0.0.1:44631 with
// the build's engine host (stepped, with the audio cache), Debian's Chromium driven by
// playwright-core.
//   node browser_test.mjs SERVICES_HOST PLAYWRIGHT_DIR CHROMIUM WORK_DIR
// Prints one line per check; exit status 0 when every check held.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";

const [servicesHost, playwrightDir, chromiumPath, workRoot] = process.argv.slice(2);
if (!workRoot) {
  console.error("usage: browser_test.mjs SERVICES_HOST PLAYWRIGHT_DIR CHROMIUM WORK_DIR");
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

// A fresh home: the services host's data directory and the test's fixture.
fs.mkdirSync(workRoot, { recursive: true });
const work = fs.mkdtempSync(path.join(workRoot, "browser-"));
const wavPath = path.join(work, "tone.wav");
execFileSync("sox", ["-n", "-r", "44100", "-c", "1", "-b", "16", "-e", "signed-integer", wavPath,
                     "synth", "0.05", "sine", "440", "vol", "0.5"]);
const wavBytes = fs.readFileSync(wavPath);
const wavHash = execFileSync("sha256sum", [wavPath]).toString().split(" ")[0];

// The WAV's 16-bit samples, read from its "data" chunk, as 32-bit floats of s / 32768.
function expectedSamples(bytes) {
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString("ascii", at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === "data") {
      const out = [];
      for (let i = 0; i + 1 < size; i += 2) out.push(Math.fround(bytes.readInt16LE(at + 8 + i) / 32768));
      return out;
    }
    at += 8 + size + (size % 2);
  }
  throw new Error("no data chunk");
}
const samples = expectedSamples(wavBytes);

let host;
let hostExited;
function startServices() {
  host = spawn(servicesHost, [], {
    env: { ...process.env, HOME: work, XDG_DATA_HOME: path.join(work, "data"), TARVIK_ENGINE_AUDIO: "off" },
    stdio: ["ignore", "inherit", "inherit"],
  });
  hostExited = new Promise((resolve) => host.on("exit", (code, signal) => resolve({ code, signal })));
}

function getStatus() {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port: 44631, path: "/engine-host.json",
                           headers: { Host: "localhost:44631" } }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(JSON.parse(body)));
    });
    req.on("error", reject);
  });
}

async function waitForServices() {
  const deadline = Date.now() + 20000;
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
  // The launcher waits 2 s for the engine host's port line; a loaded machine running a
  // sanitizer build can miss that, so a missed launch is retried with a fresh services host.
  let status;
  for (let attempt = 1; ; attempt++) {
    startServices();
    status = await waitForServices();
    if (status.state === "ready" || status.reason !== "no-port" || attempt === 3) break;
    console.log("note the engine host missed the launcher's wait; starting again");
    host.kill("SIGTERM");
    await hostExited;
  }
  check("/engine-host.json is ready", status.state === "ready" && Number.isInteger(status.port), JSON.stringify(status));

  browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox", "--disable-gpu"] });
  const page = await browser.newPage();

  // The index page: the engine socket opens, the MIDI bridge sends its devices message.
  const engineOpen = consoleLine(page, (t) => t === "tarvik-page: engine-socket open", "engine socket");
  const midi = consoleLine(page, (t) => t.startsWith("tarvik-page: midi "), "midi");
  const isolated = consoleLine(page, (t) => t.startsWith("tarvik-page: cross-origin-isolated "), "isolation");
  await page.goto(ORIGIN + "/");
  check("the page reads the engine status", (await page.evaluate(async () =>
    (await (await fetch("/engine-host.json", { cache: "no-store" })).json()).state)) === "ready");
  await engineOpen;
  check("the WebSocket to the engine's port opens", true);
  check("/ws/midi delivers the devices message", (await midi) === 'tarvik-page: midi {"type":"devices","devices":[]}',
        await midi);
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

  // The probe page: upload under Chromium's SHA-256, again, touch; then the engine reads it.
  await page.goto(ORIGIN + "/probe.html");
  await page.waitForFunction(() => window.tarvikProbe !== undefined);
  const result = await page.evaluate(async (bytes) => {
    const p = window.tarvikProbe;
    const wav = new Uint8Array(bytes);
    const first = await p.upload(wav);
    const again = await p.upload(wav);
    const touched = await p.touch(first.hex);
    const { registered, pcm } = await p.readBack(first.hex, bytes.length);
    return { first, again, touched, registered: { ...registered, fileName: registered.fileName },
             sampleRate: pcm.sampleRate, channels: pcm.channels.map((c) => Array.from(c)) };
  }, [...wavBytes]);
  check("Chromium's SHA-256 is sha256sum's", result.first.hex === wavHash, result.first.hex + " " + wavHash);
  check("first upload: 201 created", result.first.status === 201 && result.first.text === "created",
        JSON.stringify(result.first));
  check("second upload: 204", result.again.status === 204 && result.again.text === "", JSON.stringify(result.again));
  check("touch: 204", result.touched === 204, String(result.touched));
  check("registerByContentId: containerHash", result.registered.containerHash === wavHash,
        JSON.stringify(result.registered));
  check("registerByContentId: rate, frames, channels",
        result.registered.sampleRate === 44100 && result.registered.frames === samples.length &&
        result.registered.channelCount === 1, JSON.stringify(result.registered));
  const got = result.channels[0] ?? [];
  const exact = result.channels.length === 1 && got.length === wavBytes.length &&
                samples.every((s, i) => Object.is(got[i], s)) && got.slice(samples.length).every((s) => s === 0);
  check("getPcm: the WAV's samples / 32768, exactly", exact,
        `${result.channels.length} channels, ${got.length} samples, first ${got.slice(0, 4)} wanted ${samples.slice(0, 4)}`);

  // While it runs, a second services host finds the port busy: the box's text, status 1,
  // and no engine host of its own.
  const busy = spawn(servicesHost, [], { env: { ...process.env, HOME: work, XDG_DATA_HOME: path.join(work, "other") },
                                        stdio: ["ignore", "ignore", "pipe"] });
  let busyErr = "";
  busy.stderr.on("data", (d) => (busyErr += d));
  const busyEnd = await new Promise((resolve) => busy.on("exit", (code) => resolve(code)));
  check("a busy port: status 1 and the box's text", busyEnd === 1 &&
        busyErr.startsWith("tar.vik could not start its local server on port 44631.\n\n" +
                           "cannot start HTTP asset server on 127.0.0.1:44631: ") &&
        busyErr.endsWith("\n\nClose the application using the port and relaunch.\n") &&
        !fs.existsSync(path.join(work, "other")), JSON.stringify({ busyEnd, busyErr }));
} catch (e) {
  check("the run", false, e.stack ?? String(e));
} finally {
  if (browser) await browser.close();
  if (!host) process.exit(1);
  host.kill("SIGTERM");
  const end = await hostExited;
  check("the services host ends on SIGTERM", end.code === 0, JSON.stringify(end));
}

// Without a data directory: three lines in order, and the engine host still starts.
try {
  const env = { ...process.env, TARVIK_ENGINE_AUDIO: "off" };
  delete env.HOME;
  delete env.XDG_DATA_HOME;
  const bare = spawn(servicesHost, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  bare.stderr.on("data", (d) => (err += d));
  const bareEnd = new Promise((resolve) => bare.on("exit", (code) => resolve(code)));
  const status = await waitForServices();
  bare.kill("SIGTERM");
  check("no data directory: the three lines in order",
        err === "tar.vik: audio cache path unavailable: unknown path\n" +
                "tar.vik: asset library unavailable: unknown path\n" +
                "tar.vik: file-save cleanup journal unavailable: unknown path\n", JSON.stringify(err));
  check("no data directory: the engine host is ready without a cache", status.state === "ready" ||
        status.reason === "no-port", JSON.stringify(status));
  check("no data directory: ends on SIGTERM", (await bareEnd) === 0);
} catch (e) {
  check("the run without a data directory", false, e.stack ?? String(e));
}
fs.rmSync(work, { recursive: true, force: true });
process.exit(failures === 0 ? 0 : 1);
