#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the library and its tests, runs them and
# a one-minute soak, then runs them again under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer, then fuzzes the decoders of peer input for about two minutes, then
# the JavaScript tests of the addon.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DOSTREVIA_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --timeout 300)
}

echo "== tests"
# Release, as users build it; the addon is added to this same build below.
run_suite build/test -DCMAKE_BUILD_TYPE=Release
echo "== soak, 60 s"
# A producer and a consumer at 2000 msg/s on the Release build above: resident set,
# descriptors and threads must not grow after the warm-up, and every acknowledged message
# must be consumed. About 65 s on 2 cores.
OSTREVIA_SOAK_BUILD_DIR=build/test JOBS="$jobs" tools/soak.sh --seconds 60
echo "== tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/asan -DOSTREVIA_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
echo "== tests under ThreadSanitizer"
# Each test's TSAN_OPTIONS (deadlock detection, halt on the first report) is set by CTest.
run_suite build/tsan -DOSTREVIA_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug

echo "== fuzzing"
# Every fuzz target for 40 s from its seed corpus (clang build in build/fuzz); a crash or
# over-read fails the run and prints its reproducer (kept under build/fuzz/artifacts).
tools/fuzz.sh 40

echo "== JavaScript tests"
# npm install builds the addon and the local broker (tools/build-addon.sh) in the test build,
# which has compiled the library already.
OSTREVIA_BUILD_DIR=build/test npm install --no-audit --no-fund
# Files are named by layer (00.setup.js, 10.producer.js), which node --test does not pick
# from a directory by itself: list them.
node --test tests/js/*.js
