// The shell's probe page: uploads a small WAV file to the audio cache under its SHA-256
// and touches it. Every log line starts with "tarvik-probe: ".
"use strict";

const log = (line) => {
  const text = "tarvik-probe: " + line;
  console.log(text);
  document.getElementById("log").textContent += text + "\n";
};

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

async function run() {
  log("page " + location.href);
  const bytes = wav();
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  const hex = [...digest].map((b) => b.toString(16).padStart(2, "0")).join("");
  const put = await fetch("/audio-cache/sha256:" + hex, { method: "PUT", body: bytes });
  log("upload " + put.status);
  const touch = await fetch("/audio-cache/sha256:" + hex + "/touch", { method: "POST" });
  log("touch " + touch.status);
}

run().catch((e) => log("error " + e));
