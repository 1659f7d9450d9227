#!/usr/bin/env bash
# Installs what is missing, builds the programs as they ship (optimised, no sanitizers)
# into build/release/bin/ and starts the engine host in stepped mode with an audio cache
# and an asset library under build/run/. Arguments go to the engine host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" release -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF
mkdir -p "$root/build/run/audio-cache" "$root/build/run/asset-library"
chmod 700 "$root/build/run/audio-cache" "$root/build/run/asset-library"
exec "$root/build/release/bin/tarvik-engine-host" \
  --audio-cache-dir "$root/build/run/audio-cache" \
  --asset-library-dir "$root/build/run/asset-library" "$@"
