#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz (clang, Debug, AddressSanitizer +
# UndefinedBehaviorSanitizer) for a bounded time each:
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 60 s, every target)
#   FUZZ_WORKERS=4 tools/fuzz.sh 600 DecodersFuzzer    (parallel fuzzing processes)
# Each target starts from its seeds in tests/fuzz/corpus/<target> plus what earlier runs
# found (build/fuzz/corpus-<target>). A crash, over-read, leak or time-out fails the run and
# leaves the reproducer under build/fuzz/artifacts/, printed with its hex; replay it with
#   build/fuzz/<target> build/fuzz/artifacts/<file>
# The last line of each target gives its executions and coverage.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
workers=${FUZZ_WORKERS:-1}
build=build/fuzz

tools/install-deps.sh
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: needs clang and libclang-rt-14-dev (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DOSTREVIA_BUILD_TESTS=OFF \
  -DOSTREVIA_BUILD_FUZZ=ON >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*Fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
# The targets and the library only: the local broker is not needed here.
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$build/artifacts"
failed=0
for name in "${targets[@]}"; do
  [ -f "$build/$name" ] && [ -x "$build/$name" ] || { echo "fuzz: no target $name in $build" >&2; exit 1; }
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  parallel=()
  [ "$workers" -gt 1 ] && parallel=(-fork="$workers")
  log="$build/$name.log"
  echo "== $name for ${seconds}s (${workers} worker(s)), log $log"
  stamp="$build/.started-$name"
  touch "$stamp"
  # New inputs go to the first corpus directory only: the seeds in the repository stay as
  # they are. The library logs under HOME: keep that out of the caller's home.
  set +e
  HOME="$home" "$build/$name" -max_total_time="$seconds" -max_len=4096 -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${parallel[@]}" \
    "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  set -e
  grep -E 'cov:' "$log" | tail -1 || true
  grep -E '^stat::number_of_executed_units' "$log" || true
  artifacts=$(find "$build/artifacts" -type f -newer "$stamp")
  if [ $rc -ne 0 ] || [ -n "$artifacts" ]; then
    failed=1
    echo "fuzz: $name FAILED (exit $rc); its report:" >&2
    grep -E -A12 '^==[0-9]+==ERROR|^SUMMARY|untrustworthy|handled wrongly|deadly signal|-timeout' "$log" | head -60 >&2 ||
      tail -20 "$log" >&2
    for artifact in $artifacts; do
      echo "fuzz: reproducer $artifact ($(stat -c %s "$artifact") bytes):" >&2
      od -A x -t x1z -v "$artifact" | head -64 >&2
    done
  fi
done
exit $failed
