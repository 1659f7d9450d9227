#!/usr/bin/env bash
# Installs the Debian packages the build, the programs and the tests need.
# Idempotent: only missing packages are installed; apt-get update runs only then.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # libraries
  nlohmann-json3-dev libdouble-conversion-dev libssl-dev libboost-dev libbrotli-dev
  libmpg123-dev libsndfile1-dev libeigen3-dev libvorbis-dev libogg-dev libjack-jackd2-dev libkissfft-dev
  # independent peers, encoders and tools used by tests and benchmarks
  python3 python3-websockets python3-jack-client sox flac lame ecasound curl jackd2 libasound2-dev brotli wrk
  python3-numpy python3-scipy libsoxr-dev
  # the desktop framework stand-in (GTK 3, WebKitGTK) and its display tests
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool imagemagick openbox dbus dbus-x11
  x11-utils iproute2
  # the browser test (playwright-core comes from npm at configure time; Node 20 or later)
  chromium
  # real SoundFont banks (tests) and the SoundFont peer (benchmarks)
  timgm6mb-soundfont musescore-general-soundfont-small fluidr3mono-gm-soundfont
  fluidsynth libfluidsynth-dev
  # the convolver peer (benchmarks only) and a real cabinet IR (tests)
  libzita-convolver-dev guitarix-common
  # the self-update plugin (transfers, signatures, archives) and its tests' signing tool
  libcurl4-openssl-dev libsodium-dev libarchive-dev minisign
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
