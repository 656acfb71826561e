#!/usr/bin/env bash
# A soak run: builds the soak program and the local broker (Release), starts the broker, runs
# one producer and one push consumer in one process at a steady rate, and prints that
# process's resident set, open descriptors and threads every 10 s. Fails when, after the
# warm-up (the first minute, or 30 % of a shorter run), the resident set grows by more than
# 10 % or descriptors or threads grow, or when a message the broker acknowledged was not
# consumed by the end.
#
# usage: tools/soak.sh [MINUTES]           (default 10)
#        tools/soak.sh --seconds N
# Environment: OSTREVIA_SOAK_BUILD_DIR (default build/soak; tools/test.sh passes its Release
# build), OSTREVIA_SOAK_RATE (messages per second, default 2000), OSTREVIA_SOAK_BODY_SIZE
# (bytes, default 256), JOBS (parallel build jobs, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [MINUTES] | --seconds N   (default 10 minutes)" >&2; exit 2; }
seconds=600
case "${1:-}" in
  "") ;;
  -h|--help) usage ;;
  --seconds)
    [[ "${2:-}" =~ ^[0-9]+$ ]] || usage
    seconds=$((10#$2)) ;;
  *)
    [[ "$1" =~ ^[0-9]+$ ]] || usage
    seconds=$((10#$1 * 60)) ;;
esac
(( seconds > 0 )) || { echo "soak: the run must last at least a second" >&2; exit 2; }

dir=${OSTREVIA_SOAK_BUILD_DIR:-build/soak}
rate=${OSTREVIA_SOAK_RATE:-2000}
body=${OSTREVIA_SOAK_BODY_SIZE:-256}

echo "soak: building in $dir (Release)"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "${JOBS:-4}" --target ostrevia-soak ostrevia-local-broker >/dev/null

work=$(mktemp -d /tmp/ostrevia-soak-XXXXXX)
broker_pid=""
soak_pid=""
cleanup() {
  local pid
  for pid in $soak_pid $broker_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'echo "soak: interrupted; logs and broker output kept in $work" >&2; exit 130' INT
trap 'echo "soak: interrupted; logs and broker output kept in $work" >&2; exit 143' TERM

# The broker keeps at most 20,000 messages per queue (8 queues), so a long run does not make
# it hold every message ever sent; the consumer stays far closer to the head than that.
topic=SoakTopic
"$dir/tools/local-broker/ostrevia-local-broker" --brokers 2 --topic "$topic:4:4" \
  --max-messages-per-queue 20000 >"$work/broker.out" 2>"$work/broker.err" &
broker_pid=$!
for _ in $(seq 100); do
  grep -q nameServer "$work/broker.out" 2>/dev/null && break
  kill -0 "$broker_pid" 2>/dev/null || break
  sleep 0.1
done
namesrv=$(grep -o '"nameServer":"[^"]*"' "$work/broker.out" | cut -d'"' -f4 || true)
if [ -z "$namesrv" ]; then
  echo "soak: the local broker did not start:" >&2
  cat "$work/broker.err" >&2
  exit 1
fi
echo "soak: local broker at $namesrv (pid $broker_pid)"

# The library logs under HOME: keep the run's log with the run, and keep it when it fails.
mkdir -p "$work/home"
# In the background, so that a signal to this script ends the run at once (through cleanup).
status=0
HOME="$work/home" "$dir/tools/soak/ostrevia-soak" --namesrv "$namesrv" --topic "$topic" \
  --seconds "$seconds" --rate "$rate" --body-size "$body" &
soak_pid=$!
wait "$soak_pid" || status=$?
soak_pid=""

cleanup
broker_pid=""
if [ "$status" -eq 0 ]; then
  rm -rf "$work"
else
  echo "soak: failed (status $status); logs and broker output kept in $work" >&2
fi
exit "$status"
