#!/usr/bin/env bash
# Installs what is missing, builds every program and test and runs all tests:
#   1. the test build (GCC, AddressSanitizer + UndefinedBehaviorSanitizer), all tests;
#   2. the concurrency tests under ThreadSanitizer;
#   3. the fuzz targets (clang + libFuzzer), one after another, sharing one time budget
#      (TARVIK_FUZZ_BUDGET, 240 s).
# The test build's programs (with sanitizers) are left in build/main/bin/.
# Any failed test or sanitizer report fails the command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "cores: $(nproc)"
"$root/scripts/deps.sh"
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp

start=$(date +%s)
"$root/scripts/build.sh" main -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_SANITIZE=ON
"$root/scripts/build.sh" tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_TSAN=ON
"$root/scripts/build.sh" fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
echo "build: $(( $(date +%s) - start )) s"

status=0
logs="$root/build/logs"
mkdir -p "$logs"
# The fuzzers run one at a time beside the main suite, so their budget is wall time that
# overlaps the other tests.
(cd "$root/build/fuzz" && ctest --output-on-failure --no-tests=ignore -j 1 >"$logs/fuzz.log" 2>&1) &
fuzz_pid=$!
(cd "$root/build/main" && ctest --output-on-failure -j "$jobs" 2>&1 | tee "$logs/main.log"; exit "${PIPESTATUS[0]}") || status=1
(cd "$root/build/tsan" && ctest --output-on-failure --no-tests=ignore -j "$jobs" 2>&1 | tee "$logs/tsan.log"; exit "${PIPESTATUS[0]}") || status=1
if ! wait "$fuzz_pid"; then status=1; fi
cat "$logs/fuzz.log"

# One closing line over the three trees.
passed=0; failed=0
for f in "$logs/main.log" "$logs/tsan.log" "$logs/fuzz.log"; do
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$f" | tail -n 1 || true)
  if [ -n "$line" ]; then
    f_count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - f_count)); failed=$((failed + f_count))
  fi
done
echo "elapsed: $(( $(date +%s) - start )) s"
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "tests: $passed passed, $failed failed"
exit "$status"
