#!/usr/bin/env bash
# build.sh <tree> [cmake options...]: configures (once) and builds one build tree under build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=$1; shift
mkdir -p "$root/build/$tree"
if [ ! -f "$root/build/$tree/build.ninja" ]; then
  cmake -S "$root" -B "$root/build/$tree" -G Ninja "$@" >/dev/null
fi
cmake --build "$root/build/$tree" --parallel "$(nproc)"
