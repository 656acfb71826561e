#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# for a bounded time each: tools/fuzz.sh [SECONDS] (default 60). A crash fails the run and
# leaves its input as build/fuzz/crash-*; the corpus grows in build/fuzz/corpus-<target>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
tools/install-deps.sh
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: needs clang and libclang-rt-14-dev (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DOSTREVIA_BUILD_TESTS=OFF \
  -DOSTREVIA_BUILD_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for fuzzer in build/fuzz/*Fuzzer; do
  name=$(basename "$fuzzer")
  mkdir -p "build/fuzz/corpus-$name"
  [ -d "tests/fuzz/corpus/$name" ] && cp -n "tests/fuzz/corpus/$name"/* "build/fuzz/corpus-$name/" || true  # seeds
  echo "== $name for ${seconds}s"
  # The library logs under HOME: keep that out of the caller's home.
  (cd build/fuzz && HOME="$home" "./$name" -max_total_time="$seconds" -max_len=4096 "corpus-$name")
done
