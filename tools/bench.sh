#!/usr/bin/env bash
# Producer benchmarks side by side: synchronous sends through the C interface from 1, 4 and
# 16 threads (bench/c_producer_bench.cpp) and from Node.js with 1, 4 and 16 sends in flight
# (bench/js/producer-bench.js), both against one local broker process started here.
# Options (--count N, --seconds S) go to both benches; each level stops at whichever comes first.
#
# Then the consume benchmarks side by side: preloaded small messages consumed into a listener
# that acknowledges at once, through the C push consumer functions (bench/c_consumer_bench.cpp)
# and through a Node.js PushConsumer (bench/js/consumer-bench.js), with 1, 4 and 20 consume
# threads (medians of three runs), then a soak run of each with the RSS at its start and end.
# Their options: --consume-count N (messages per run, default 6000: a backlog above 1000 per
# queue makes pulls pause for a second), --consume-runs R, --soak-seconds S
# (default 5; give 60 or more to see whether the RSS stays flat).
set -euo pipefail
cd "$(dirname "$0")/.."

producer_args=()
consumer_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --consume-count) consumer_args+=(--count "$2"); shift 2 ;;
    --consume-runs) consumer_args+=(--runs "$2"); shift 2 ;;
    --soak-seconds) consumer_args+=(--soak-seconds "$2"); shift 2 ;;
    *) producer_args+=("$1"); shift ;;
  esac
done
set -- "${producer_args[@]+"${producer_args[@]}"}"

tools/install-deps.sh
npm install --no-audit --no-fund >/dev/null
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DOSTREVIA_BUILD_TESTS=OFF -DOSTREVIA_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target c_producer_bench c_consumer_bench -j "$(nproc)" >/dev/null

source tools/local-broker.sh
start_local_broker --topic BenchTopic:8:8 --topic ConsumeBenchTopic:8:8
work=$LOCAL_BROKER_WORK

# Both summaries read "name=value" lines: field() picks a value, file counts the input files.
awk_fields='
  function field(line, name,   n, i, kv) {
    n = split(line, kv, " ")
    for (i = 1; i <= n; i++) if (index(kv[i], name "=") == 1) return substr(kv[i], length(name) + 2)
    return ""
  }
  FNR == 1 { file++ }
'

echo "== C interface, 1/4/16 threads"
build/bench/bench/c_producer_bench "$@" | tee "$work/c.txt"
echo "== Node.js, 1/4/16 sends in flight (UV_THREADPOOL_SIZE=16)"
UV_THREADPOOL_SIZE=16 node bench/js/producer-bench.js "$@" | tee "$work/node.txt"
echo "== Node.js, 16 sends in flight on the default pool (UV_THREADPOOL_SIZE=4)"
UV_THREADPOOL_SIZE=4 node bench/js/producer-bench.js --inflight 16 "$@" | tee "$work/node4.txt"

echo
echo "== side by side (messages per second; latency p50/p99 in microseconds)"
awk "$awk_fields"'
  /^path=/ {
    c = field($0, "concurrency")
    row[file, c] = $0
    if (file == 1) order[++levels] = c
  }
  END {
    printf "%-12s %12s %16s %12s %16s %8s\n", "concurrency", "C msgs/s", "C p50/p99", "node msgs/s", "node p50/p99", "node/C"
    for (i = 1; i <= levels; i++) {
      c = order[i]; a = row[1, c]; b = row[2, c]
      ca = field(a, "msgs_per_sec"); nb = field(b, "msgs_per_sec")
      printf "%-12s %12s %16s %12s %16s %8.2f\n", c, ca, field(a, "p50_us") "/" field(a, "p99_us"),
        nb, field(b, "p50_us") "/" field(b, "p99_us"), (ca > 0 ? nb / ca : 0)
    }
    b = row[3, 16]; a = row[1, 16]
    if (b != "") printf "%-12s %12s %16s %12s %16s %8.2f\n", "16 (pool 4)", field(a, "msgs_per_sec"),
      field(a, "p50_us") "/" field(a, "p99_us"), field(b, "msgs_per_sec"),
      field(b, "p50_us") "/" field(b, "p99_us"), (field(a, "msgs_per_sec") > 0 ? field(b, "msgs_per_sec") / field(a, "msgs_per_sec") : 0)
  }' "$work/c.txt" "$work/node.txt" "$work/node4.txt"

echo
echo "== consume: C interface listener, 1/4/20 consume threads"
build/bench/bench/c_consumer_bench "${consumer_args[@]+"${consumer_args[@]}"}" | tee "$work/c-consume.txt"
echo "== consume: Node.js listener, 1/4/20 consume threads"
node bench/js/consumer-bench.js "${consumer_args[@]+"${consumer_args[@]}"}" | tee "$work/node-consume.txt"

echo
echo "== consume side by side (messages per second, medians; RSS in KiB)"
awk "$awk_fields"'
  /^path=/ {
    t = field($0, "threads")
    rate[file, t] = field($0, "msgs_per_sec")
    if (file == 1) order[++levels] = t
  }
  /^soak / { soak[file] = $0 }
  END {
    printf "%-8s %12s %12s %8s\n", "threads", "C msgs/s", "node msgs/s", "node/C"
    for (i = 1; i <= levels; i++) {
      t = order[i]; c = rate[1, t]; n = rate[2, t]
      printf "%-8s %12s %12s %8.2f\n", t, c, n, (c > 0 ? n / c : 0)
    }
    for (f = 1; f <= 2; f++) if (soak[f] != "") printf "%-6s soak %ss: RSS %s -> %s KiB (%s of %s delivered)\n",
      (f == 1 ? "C" : "node"), field(soak[f], "seconds"), field(soak[f], "rss_start_kib"), field(soak[f], "rss_end_kib"),
      field(soak[f], "delivered"), field(soak[f], "sent")
  }' "$work/c-consume.txt" "$work/node-consume.txt"
