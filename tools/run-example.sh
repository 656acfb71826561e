#!/usr/bin/env bash
# The main job: installs what is missing, builds the addon and the local broker, starts the
# broker on ephemeral 127.0.0.1 ports, runs examples/producer.js against it (each send's
# result is printed) and stops the broker again, also when the example fails.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
# Builds build/Release/ostrevia.node and the local broker (tools/build-addon.sh).
npm install --no-audit --no-fund

broker=build/addon/tools/local-broker/ostrevia-local-broker
if [ ! -x "$broker" ]; then
  echo "run-example: no local broker at $broker" >&2
  exit 1
fi

work=$(mktemp -d)
broker_pid=
cleanup() {
  if [ -n "$broker_pid" ] && kill -0 "$broker_pid" 2>/dev/null; then
    kill -TERM "$broker_pid"
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$broker" >"$work/addresses" 2>"$work/broker.log" &
broker_pid=$!

# The broker prints one JSON line with its addresses once it listens.
for _ in $(seq 1 100); do
  if [ -s "$work/addresses" ]; then break; fi
  if ! kill -0 "$broker_pid" 2>/dev/null; then
    echo "run-example: the local broker did not start:" >&2
    cat "$work/broker.log" >&2
    exit 1
  fi
  sleep 0.1
done
NAMESRV_ADDR=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]).nameServer)' "$work/addresses")
export NAMESRV_ADDR
echo "local broker: name server $NAMESRV_ADDR"

# The library logs under $HOME/logs; keep this run's log out of the caller's home.
HOME="$work/home" node examples/producer.js
