#!/usr/bin/env bash
# The push consumer's memory under a large backlog of large bodies and a slow listener: builds
# the measuring program and the local broker (Release), stores a backlog of 512 KiB bodies on
# one broker (8 queues), then consumes it from the first offset with a listener that takes
# 100 ms per message on 2 threads, once per bound below, each in a fresh process, and prints
# the peak resident set and the peak of the consumer's cached body bytes:
#   count bound only   byte bounds of 1 TiB: only the 1000 messages per queue hold it back
#   defaults           64 MiB per queue, 512 MiB for the consumer
#   small bound        maxCachedBytes 64 MiB
#
# usage: tools/cache-rss.sh [--messages N] [--seconds S]   (default 2400 messages, 20 s a run)
# Environment: OSTREVIA_CACHE_RSS_BUILD_DIR (default build/cache-rss), JOBS (default 4).
# Memory: the broker holds the backlog (N x 512 KiB; 1.2 GiB by default) and the count-bound
# run takes about twice that again.
set -euo pipefail
cd "$(dirname "$0")/.."

messages=2400
seconds=20
while [ $# -gt 0 ]; do
  case "$1" in
    --messages) messages="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) echo "usage: $0 [--messages N] [--seconds S]" >&2; exit 2 ;;
  esac
done

dir=${OSTREVIA_CACHE_RSS_BUILD_DIR:-build/cache-rss}
echo "cache-rss: building in $dir (Release)"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DOSTREVIA_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "${JOBS:-4}" --target ostrevia-cache-rss ostrevia-local-broker >/dev/null

work=$(mktemp -d /tmp/ostrevia-cache-rss-XXXXXX)
broker_pid=""
cleanup() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

topic=CacheRssTopic
# Room for the whole backlog: nothing is dropped before the consumers have read it.
"$dir/tools/local-broker/ostrevia-local-broker" --brokers 1 --topic "$topic:8:8" \
  --max-bytes-per-queue $((2 << 30)) --max-message-size $((1 << 20)) \
  >"$work/broker.out" 2>"$work/broker.err" &
broker_pid=$!
for _ in $(seq 100); do
  grep -q nameServer "$work/broker.out" 2>/dev/null && break
  kill -0 "$broker_pid" 2>/dev/null || break
  sleep 0.1
done
namesrv=$(grep -o '"nameServer":"[^"]*"' "$work/broker.out" | cut -d'"' -f4 || true)
if [ -z "$namesrv" ]; then
  echo "cache-rss: the local broker did not start:" >&2
  cat "$work/broker.err" >&2
  exit 1
fi

mkdir -p "$work/home"
program="$dir/tools/cache-rss/ostrevia-cache-rss"
echo "cache-rss: storing $messages bodies of 512 KiB"
HOME="$work/home" "$program" --namesrv "$namesrv" --topic "$topic" --send "$messages" >/dev/null

field() { grep "^$1=" <<<"$2" | cut -d= -f2; }
printf '\n| bound | peak RSS (MiB) | RSS before start (MiB) | peak cached bodies (MiB) | consumed |\n|---|---|---|---|---|\n'
run() {
  local name="$1"
  shift
  local out
  out=$(HOME="$work/home" "$program" --namesrv "$namesrv" --topic "$topic" --consume --seconds "$seconds" "$@")
  printf '| %s | %s | %s | %s | %s |\n' "$name" "$(field peak_rss_mib "$out")" "$(field rss_before_start_mib "$out")" \
    "$(field peak_cached_mib "$out")" "$(field consumed "$out")"
}
run "count bound only" --max-cached-bytes $((1 << 40)) --max-cached-bytes-per-queue $((1 << 40))
run "defaults (64 MiB per queue, 512 MiB)"
run "maxCachedBytes 64 MiB" --max-cached-bytes $((64 << 20))
