// The shell's own status page: reports the engine host, connects to it and exercises the
// shell's services. Every log line starts with "tarvik-page: ".
"use strict";

const log = (line) => {
  const text = "tarvik-page: " + line;
  console.log(text);
  document.getElementById("log").textContent += text + "\n";
};

window.__TARVIK_IPC_PROBE__ = (what) => log("ipc-probe " + what);
window.__TARVIK_CAPTCHA_CANCEL__ = (token) => log("captcha-cancel " + token.length);
window.addEventListener("tarvik:native-command", (e) => {
  log("native-command " + JSON.stringify(e.detail));
  if (e.detail.commandId === "save") save("document.bin", documentBytes()).catch((err) => log("save error " + err));
});

log("page " + location.href);
log("shell " + JSON.stringify(window.__TARVIK_SHELL__ || null));
log("cross-origin-isolated " + String(window.crossOriginIsolated));
if (window.__TARVIK_SHELL__) document.getElementById("shell-version").textContent = window.__TARVIK_SHELL__.version;

async function engine() {
  const status = await (await fetch("/engine-host.json", { cache: "no-store" })).json();
  document.getElementById("engine-state").textContent = status.state;
  log("engine-host " + JSON.stringify(status));
  if (status.state !== "ready") return;
  const socket = new WebSocket("ws://127.0.0.1:" + status.port);
  socket.binaryType = "arraybuffer";
  socket.onopen = () => log("engine-socket open");
  socket.onclose = (e) => log("engine-socket close " + e.code);
}

function midi() {
  const socket = new WebSocket("ws://localhost:44631/ws/midi");
  socket.onmessage = (e) => log("midi " + e.data);
  socket.onclose = (e) => log("midi close " + e.code);
}

function blocked() {
  // An unlisted port: the page's policy refuses it.
  try {
    const socket = new WebSocket("ws://127.0.0.1:1/");
    socket.onerror = () => log("unlisted-socket error");
  } catch (e) {
    log("unlisted-socket refused " + e.name);
  }
}

// The document File > Save writes: 64 MiB, byte i being i mod 251 (large enough that a
// save takes a while).
function documentBytes() {
  const bytes = new Uint8Array(64 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = i % 251;
  return bytes;
}

async function save(filename, bytes) {
  const ipc = window.tarvikIpc;
  if (!ipc) return log("save unavailable");
  let token;
  try {
    token = await ipc.invoke("begin_file_save", { filename: filename, byteLength: bytes.length });
  } catch (e) {
    return log("save refused " + e.message);
  }
  if (token === null) return log("save cancelled");
  log("save uploading " + bytes.length);
  const res = await fetch("/file-save/" + token, { method: "PUT", body: bytes });
  log("save " + res.status + " " + (await res.text()));
}

// The self-update: check, download and install a newer version, then restart into it.
async function update() {
  const ipc = window.tarvikIpc;
  const check = await ipc.invoke("plugin:updater|check", null);
  log("update check " + JSON.stringify(check));
  if (!check.available) return;
  log("update download " + JSON.stringify(await ipc.invoke("plugin:updater|download", null)));
  log("update install " + JSON.stringify(await ipc.invoke("plugin:updater|install", null)));
  await ipc.invoke("plugin:process|restart", null);
}

document.getElementById("save").addEventListener("click", () =>
  save("hello.txt", new TextEncoder().encode("hello")).catch((e) => log("save error " + e)));
document.getElementById("restart").addEventListener("click", () =>
  window.tarvikIpc.invoke("plugin:process|restart", null).catch((e) => log("restart refused " + e.message)));
document.getElementById("popup").addEventListener("click", () => window.open("https://tarvik.invalid/"));
document.getElementById("update").addEventListener("click", () => update().catch((e) => log("update refused " + e.message)));

if ("serviceWorker" in navigator) {
  const controller = navigator.serviceWorker.controller;
  log("service-worker controller " + (controller ? controller.scriptURL : "none"));
  navigator.serviceWorker.register("/sw.js").then(() => log("service-worker registered"), (e) => log("service-worker " + e));
  navigator.serviceWorker.ready.then(() => log("service-worker active"));
}
engine().catch((e) => log("engine-host error " + e));
midi();
blocked();
