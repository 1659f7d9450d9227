#!/usr/bin/env bash
# Installs what is missing, builds the programs into build/bin/ and starts the engine
# host in stepped mode with an audio cache and an asset library under build/run/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
# The same build tree as the test command (sanitizers on), so both leave the same
# programs in build/bin/ and neither rebuilds the other's work.
"$root/scripts/build.sh" main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=ON \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$root/build/bin"
mkdir -p "$root/build/run/audio-cache" "$root/build/run/asset-library"
chmod 700 "$root/build/run/audio-cache" "$root/build/run/asset-library"
exec "$root/build/bin/tarvik-engine-host" \
  --audio-cache-dir "$root/build/run/audio-cache" \
  --asset-library-dir "$root/build/run/asset-library" "$@"
