#!/usr/bin/env bash
# unity-check.sh [targets...]: finds every clash a unity build can meet, whatever the batches.
# Configures build/unity-check with each target's sources in one batch, writes the generated
# sources, and checks each target's single batch with -fsyntax-only (no code is generated).
# A clash shows as "redefinition of ..." naming both files: rename one file's helper.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree="$root/build/unity-check"
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_UNITY=ON \
  -DTARVIK_UNITY_BATCH=0 -DTARVIK_BENCH=ON >/dev/null
# Generated sources the batches include.
generated=$(ninja -C "$tree" -t targets all | sed -nE 's|^([^/:][^:]*\.cpp): CUSTOM_COMMAND$|\1|p')
if [ -n "$generated" ]; then ninja -C "$tree" $generated >/dev/null; fi
python3 - "$tree" "$@" <<'PY'
import json, re, subprocess, sys
tree, only = sys.argv[1], set(sys.argv[2:])
failed = []
for c in json.load(open(f"{tree}/compile_commands.json")):
    m = re.search(r"CMakeFiles/(.+)\.dir/Unity/", c["file"])
    if not m or (only and m.group(1) not in only):
        continue
    if open(c["file"]).read().count("#include") < 2:
        continue
    cmd = re.sub(r" -o \S+", " ", c["command"]).replace(" -c ", " -fsyntax-only ")
    r = subprocess.run(cmd, shell=True, cwd=c["directory"], capture_output=True, text=True)
    print(f"{m.group(1)}: {'ok' if r.returncode == 0 else 'clashes'}", flush=True)
    if r.returncode != 0:
        failed.append(m.group(1))
        print("\n".join(l for l in r.stderr.splitlines() if "error:" in l)[:4000])
if failed:
    sys.exit(f"clashes in: {' '.join(failed)}")
PY
