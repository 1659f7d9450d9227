// The shell's probe page: uploads a small WAV file to the audio cache under its SHA-256,
// touches it, then asks the engine host to register that cache entry and reads its samples
// back. Every log line starts with "tarvik-probe: ". The same steps are callable as
// `window.tarvikProbe` for other files.
"use strict";

const log = (line) => {
  const text = "tarvik-probe: " + line;
  console.log(text);
  document.getElementById("log").textContent += text + "\n";
};

// ---- engine frames: "TV", version 1, envelope length, compact JSON envelope padded to
// 4 bytes, then the binary section that byte and 32-bit float arrays point into.

const UNDEFINED = Object.freeze({ undefined: true });

function pad4(parts) {
  const extra = (4 - (parts.length % 4)) % 4;
  for (let i = 0; i < extra; i++) parts.push(0);
}

function encodePayload(value, section) {
  if (value === undefined || value === UNDEFINED) return { $u: 1 };
  if (value === null || typeof value !== "object") {
    return typeof value === "number" && !Number.isFinite(value) ? null : value;
  }
  if (value instanceof Uint8Array || value instanceof Float32Array) {
    pad4(section);
    const o = section.length;
    const bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (value instanceof Float32Array) {
      const view = new DataView(new ArrayBuffer(value.byteLength));
      value.forEach((x, i) => view.setFloat32(4 * i, x, true));
      for (const b of new Uint8Array(view.buffer)) section.push(b);
    } else {
      for (const b of bytes) section.push(b);
    }
    return { $b: { k: value instanceof Float32Array ? "f32" : "u8", o, n: value.byteLength } };
  }
  if (Array.isArray(value)) return value.map((v) => encodePayload(v, section));
  const out = {};
  for (const [k, v] of Object.entries(value)) out[k] = encodePayload(v, section);
  return "$b" in out || "$u" in out || "$esc" in out ? { $esc: out } : out;
}

function decodePayload(value, section) {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((v) => decodePayload(v, section));
  if (Object.hasOwn(value, "$u")) return UNDEFINED;
  if (Object.hasOwn(value, "$b")) {
    const { k, o, n } = value.$b;
    if (o + n > section.byteLength) throw new Error("binary reference past the section");
    const bytes = section.slice(o, o + n);
    if (k === "u8") return bytes;
    if (k !== "f32" || n % 4 !== 0) throw new Error("bad binary reference");
    const view = new DataView(bytes.buffer);
    const floats = new Float32Array(n / 4);
    for (let i = 0; i < floats.length; i++) floats[i] = view.getFloat32(4 * i, true);
    return floats;
  }
  const members = Object.hasOwn(value, "$esc") ? value.$esc : value;
  const out = {};
  for (const [k, v] of Object.entries(members)) out[k] = decodePayload(v, section);
  return out;
}

function encodeFrame({ s, c, t, id, p }) {
  const section = [];
  const envelope = { s };
  if (c !== undefined) envelope.c = c;
  envelope.t = t;
  if (id !== undefined) envelope.id = id;
  envelope.p = encodePayload(p, section);
  const text = new TextEncoder().encode(JSON.stringify(envelope));
  const e = 8 + text.length + ((4 - ((8 + text.length) % 4)) % 4);
  const total = e + section.length + ((4 - (section.length % 4)) % 4);
  const frame = new Uint8Array(total);
  const view = new DataView(frame.buffer);
  frame[0] = 0x54;
  frame[1] = 0x56;
  view.setUint16(2, 1, true);
  view.setUint32(4, text.length, true);
  frame.set(text, 8);
  frame.set(section, e);
  return frame;
}

function decodeFrame(buffer) {
  const frame = new Uint8Array(buffer);
  if (frame.length < 8) throw new Error("truncated frame");
  const view = new DataView(frame.buffer, frame.byteOffset, frame.byteLength);
  if (frame[0] !== 0x54 || frame[1] !== 0x56) throw new Error("frame without the magic");
  if (view.getUint16(2, true) !== 1) throw new Error("frame version " + view.getUint16(2, true));
  const length = view.getUint32(4, true);
  if (8 + length > frame.length) throw new Error("truncated frame");
  const envelope = JSON.parse(new TextDecoder().decode(frame.subarray(8, 8 + length)));
  const e = 8 + length + ((4 - ((8 + length) % 4)) % 4);
  const section = e < frame.length ? frame.slice(e) : new Uint8Array(0);
  return { s: envelope.s, c: envelope.c ?? undefined, t: envelope.t, id: envelope.id ?? undefined,
           p: envelope.p === undefined ? null : decodePayload(envelope.p, section) };
}

// One engine connection: requests on the engine stream, answered by id.
class Engine {
  static async open(port) {
    const socket = new WebSocket("ws://127.0.0.1:" + port + "/");
    socket.binaryType = "arraybuffer";
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error("engine socket failed"));
    });
    return new Engine(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.waiting = new Map();
    socket.onmessage = (e) => {
      const frame = decodeFrame(e.data);
      const pending = (frame.t === "res" || frame.t === "err") && this.waiting.get(frame.id);
      if (!pending) return;
      this.waiting.delete(frame.id);
      if (frame.t === "res") pending.resolve(frame.p);
      else pending.reject(Object.assign(new Error(JSON.stringify(frame.p)), { payload: frame.p }));
    };
    socket.onclose = (e) => {
      for (const pending of this.waiting.values()) pending.reject(new Error("engine socket closed " + e.code));
      this.waiting.clear();
    };
  }

  call(surface, method, args) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket.send(encodeFrame({ s: "engine", t: "req", id, p: { kind: "call", surface, method, args } }));
    });
  }

  close() {
    this.socket.close();
  }
}

// ---- the probe's steps

// 100 frames of silence, 16-bit mono at 8,000 Hz.
function wav() {
  const frames = 100;
  const buffer = new ArrayBuffer(44 + frames * 2);
  const v = new DataView(buffer);
  const text = (at, s) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF"); v.setUint32(4, 36 + frames * 2, true); text(8, "WAVE");
  text(12, "fmt "); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, 8000, true); v.setUint32(28, 16000, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  text(36, "data"); v.setUint32(40, frames * 2, true);
  return new Uint8Array(buffer);
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
}

async function upload(bytes) {
  const hex = await sha256Hex(bytes);
  const res = await fetch("/audio-cache/sha256:" + hex, { method: "PUT", body: bytes });
  return { hex, status: res.status, text: await res.text() };
}

async function touch(hex) {
  const res = await fetch("/audio-cache/sha256:" + hex + "/touch", { method: "POST" });
  return res.status;
}

async function engine() {
  const status = await (await fetch("/engine-host.json", { cache: "no-store" })).json();
  if (status.state !== "ready") throw new Error("engine host " + JSON.stringify(status));
  return Engine.open(status.port);
}

// Registers the cache entry as a source and reads `frameCount` frames of it back.
async function readBack(hex, frameCount) {
  const link = await engine();
  try {
    const id = "probe-" + hex.slice(0, 8) + "-" + Date.now();
    const registered = await link.call("sources", "registerByContentId", [id, "sha256:" + hex, "probe.wav"]);
    const pcm = await link.call("sources", "getPcm", [id, { startFrame: 0, frameCount }]);
    return { registered, pcm };
  } finally {
    link.close();
  }
}

async function run() {
  log("page " + location.href);
  const bytes = wav();
  const put = await upload(bytes);
  log("upload " + put.status);
  log("touch " + (await touch(put.hex)));
  const { registered, pcm } = await readBack(put.hex, 100);
  log("containerHash " + (registered.containerHash === put.hex ? "matches" : registered.containerHash));
  log("samples " + pcm.channels.length + "x" + pcm.channels[0].length);
}

window.tarvikProbe = { encodeFrame, decodeFrame, sha256Hex, upload, touch, engine, readBack };
run().catch((e) => log("error " + e.message));
