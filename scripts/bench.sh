#!/usr/bin/env bash
# bench.sh [name...]: builds the benchmarks (release, no sanitizers) into build/bench and
# runs them (all, or the named ones), each printing its figures and baseline ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" bench -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON
cd "$root/build/bench/bin"
if (($#)); then names=("$@"); else names=(*_bench); fi
for b in "${names[@]}"; do
  [ -x "$b" ] || continue
  echo "== $b"
  "./$b"
done
