#!/usr/bin/env bash
# Producer benchmarks side by side: synchronous sends through the C interface from 1, 4 and
# 16 threads (bench/c_producer_bench.cpp) and from Node.js with 1, 4 and 16 sends in flight
# (bench/js/producer-bench.js), both against one local broker process started here.
# Options (--count N, --seconds S) go to both benches; each level stops at whichever comes first.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
npm install --no-audit --no-fund >/dev/null
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DOSTREVIA_BUILD_TESTS=OFF -DOSTREVIA_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target c_producer_bench -j "$(nproc)" >/dev/null

source tools/local-broker.sh
start_local_broker --topic BenchTopic:8:8
work=$LOCAL_BROKER_WORK

echo "== C interface, 1/4/16 threads"
build/bench/bench/c_producer_bench "$@" | tee "$work/c.txt"
echo "== Node.js, 1/4/16 sends in flight (UV_THREADPOOL_SIZE=16)"
UV_THREADPOOL_SIZE=16 node bench/js/producer-bench.js "$@" | tee "$work/node.txt"
echo "== Node.js, 16 sends in flight on the default pool (UV_THREADPOOL_SIZE=4)"
UV_THREADPOOL_SIZE=4 node bench/js/producer-bench.js --inflight 16 "$@" | tee "$work/node4.txt"

echo
echo "== side by side (messages per second; latency p50/p99 in microseconds)"
awk '
  function field(line, name,   n, i, kv) {
    n = split(line, kv, " ")
    for (i = 1; i <= n; i++) if (index(kv[i], name "=") == 1) return substr(kv[i], length(name) + 2)
    return ""
  }
  FNR == 1 { file++ }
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
