# Sourced by the scripts that need a local broker process: start_local_broker ARGS... starts
# build/Release/ostrevia-local-broker (built by npm install) on ephemeral 127.0.0.1 ports,
# waits for its address line, exports NAMESRV_ADDR and stops it when the script exits.
# Sets LOCAL_BROKER_WORK, a temporary directory removed at exit.

LOCAL_BROKER_WORK=$(mktemp -d)
local_broker_pid=

stop_local_broker() {
  if [ -n "$local_broker_pid" ] && kill -0 "$local_broker_pid" 2>/dev/null; then
    kill -TERM "$local_broker_pid"
    wait "$local_broker_pid" 2>/dev/null || true
  fi
  rm -rf "$LOCAL_BROKER_WORK"
}
trap stop_local_broker EXIT
trap 'exit 130' INT TERM

start_local_broker() {
  local broker=build/Release/ostrevia-local-broker
  if [ ! -x "$broker" ]; then
    echo "no local broker at $broker (npm install builds it)" >&2
    return 1
  fi
  "$broker" "$@" >"$LOCAL_BROKER_WORK/addresses" 2>"$LOCAL_BROKER_WORK/broker.log" &
  local_broker_pid=$!
  # The broker prints one JSON line with its addresses once it listens.
  for _ in $(seq 1 100); do
    if [ -s "$LOCAL_BROKER_WORK/addresses" ]; then break; fi
    if ! kill -0 "$local_broker_pid" 2>/dev/null; then
      echo "the local broker did not start:" >&2
      cat "$LOCAL_BROKER_WORK/broker.log" >&2
      return 1
    fi
    sleep 0.1
  done
  NAMESRV_ADDR=$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]).nameServer)' \
    "$LOCAL_BROKER_WORK/addresses")
  export NAMESRV_ADDR
}
