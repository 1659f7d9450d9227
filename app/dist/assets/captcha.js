// The captcha pages' script: reports the page's isolation state under its own headers.
"use strict";
const line = "tarvik-captcha: " + location.pathname + " cross-origin-isolated " + String(window.crossOriginIsolated);
console.log(line);
document.getElementById("log").textContent = line + "\n";
