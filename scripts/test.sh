#!/usr/bin/env bash
# Installs what is missing, builds every program and test and runs all tests:
#   1. the test build (GCC, AddressSanitizer + UndefinedBehaviorSanitizer), all tests;
#   2. the concurrency tests under ThreadSanitizer;
#   3. the fuzz targets (clang + libFuzzer), 60 seconds each.
# Programs are left in build/bin/ (the test build's, with sanitizers).
# Any failed test or sanitizer report fails the command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

start=$(date +%s)
"$root/scripts/build.sh" main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=ON \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$root/build/bin"
"$root/scripts/build.sh" tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_TSAN=ON
"$root/scripts/build.sh" fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
echo "build: $(( $(date +%s) - start )) s"

status=0
# The fuzzers run beside the main suite; their 60 seconds overlap the other tests.
(cd "$root/build/fuzz" && ctest --output-on-failure --no-tests=ignore -j "$jobs" >"$root/build/fuzz/ctest.log" 2>&1) &
fuzz_pid=$!
(cd "$root/build/main" && ctest --output-on-failure -j "$jobs") || status=1
(cd "$root/build/tsan" && ctest --output-on-failure -j "$jobs" --no-tests=ignore) || status=1
if ! wait "$fuzz_pid"; then status=1; fi
cat "$root/build/fuzz/ctest.log"
echo "total: $(( $(date +%s) - start )) s"
exit "$status"
