#!/usr/bin/env bash
# Installs what is missing, builds the programs as they ship (optimised, no sanitizers)
# into build/release/bin/ and starts the desktop shell `tarvik-desktop`, which starts the
# engine host beside it. Without a display it runs under a virtual one (xvfb-run), and
# without a session bus under a session of its own (dbus-run-session). The shell takes no
# arguments; its settings are the environment's (TARVIK_PROBE, TARVIK_ENGINE_AUDIO,
# TARVIK_ENGINE_DUPLEX, TARVIK_MIDI_SYNTH).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF
shell=("$root/build/release/bin/tarvik-desktop")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  shell=(xvfb-run -a -s "-screen 0 1920x1080x24" "${shell[@]}")
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  shell=(dbus-run-session -- "${shell[@]}")
fi
exec "${shell[@]}"
