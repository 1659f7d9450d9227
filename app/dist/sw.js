// A service worker that does nothing: it proves the worker source and script MIME type.
"use strict";
self.addEventListener("install", () => self.skipWaiting());
