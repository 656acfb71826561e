#!/usr/bin/env bash
# The benchmark table, in one run: the loopback ping-pong limit (bench/pingpong.cpp), a raw
# socket's pre-encoded send round trip against the local broker (bench/raw_roundtrip.cpp),
# invokeSync (bench/remoting_bench.cpp, BM_SyncRoundTrip_*), synchronous sends through the C
# interface from 1, 4 and 16 threads and sends with a completion at 16 and 256 in flight on one
# thread (bench/c_producer_bench.cpp), with the client's CPU and allocations per send beside the
# raw socket's, also for 1 MiB bodies sent uncompressed, and sends from Node.js with 1, 4, 16 and
# 256 in flight on the default libuv pool (bench/js/producer-bench.js; the sends hold no thread,
# so the pool's size does not matter). Every bench runs --runs times (default 3); the table shows the
# medians, as time per message, as a ratio to the ping-pong limit ("x limit": microseconds per
# message over the ping-pong's round trip; at N threads or sends in flight this is the
# throughput's time per message) and Node.js as a ratio to the C sends at the same concurrency
# (at 256 in flight: to C at 16 threads, its largest), with CPU per message where a bench
# reports it. The machine's load is printed with it.
#
# Options:
#   --count N, --seconds S    per level of the C and Node.js send benches (default --seconds 3)
#   --runs R                  runs of every bench (default 3)
#   --compare-addon DIR       also a before/after table of the Node.js rows: the same bench with
#                             the addon built in the checkout DIR (its build/Release) and with
#                             this one, one after the other within each run
#   --burst N                 also N sends at once with Promise.all on a healthy broker (this
#                             addon, and DIR's with --compare-addon): time, threads, RSS
#   --compare-broker EXE      also a before/after table: the raw round trip and the C sends
#                             against EXE and against the current broker, alternating runs
#   --consume                 also the consume benches (C and Node.js listeners, then a soak
#                             run of each), with --consume-count N, --consume-runs R and
#                             --soak-seconds S (default 5; give 60 or more to see whether the
#                             RSS stays flat); with --compare-addon also DIR's Node.js listener
#                             (run between the C and this addon's), as a column of its own
#   --e2e                     also the end-to-end latency rows (bench/e2e_latency.cpp,
#                             bench/js/e2e-bench.js): send call to listener call at 100 msg/s
#                             and as fast as one sender goes, C and Node.js, beside a raw send
#                             at the same pacing; --e2e-count N messages per paced run
#   --baseline DIR            with --consume and/or --e2e: the same consume and e2e benches of
#                             another source tree too (built with the benches in DIR/build/bench,
#                             its addon in DIR/build/Release), run alternately with the current
#                             ones (once per run each), and a before/after table
#   --only-consume            leave out the send benches (for --consume, --e2e)
#   OSTREVIA_BUILD_DIR=DIR    reuse that build (addon and benches); OSTREVIA_BUILD_JOBS=N
#                             bounds the build's parallel jobs (default: every core)
#
# The benches print "name=value" lines; the table reads fields by name and ignores the others,
# so benches may add fields without breaking it.
set -euo pipefail
cd "$(dirname "$0")/.."

producer_args=()
consumer_args=()
runs=3
seconds_given=0
compare_broker=
compare_addon=
burst=0
consume=0
e2e=0
e2e_args=()
baseline=
only_consume=0
while [ $# -gt 0 ]; do
  case "$1" in
    --compare-addon) compare_addon="$2"; shift 2 ;;
    --burst) burst="$2"; shift 2 ;;
    --consume) consume=1; shift ;;
    --e2e) e2e=1; shift ;;
    --e2e-count) e2e_args+=(--count "$2"); shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    --only-consume) only_consume=1; shift ;;
    --consume-count) consumer_args+=(--count "$2"); shift 2 ;;
    --consume-runs) consumer_args+=(--runs "$2"); shift 2 ;;
    --soak-seconds) consumer_args+=(--soak-seconds "$2"); shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --compare-broker) compare_broker="$2"; shift 2 ;;
    --seconds) seconds_given=1; producer_args+=("$1" "$2"); shift 2 ;;
    *) producer_args+=("$1"); shift ;;
  esac
done
[ "$seconds_given" -eq 1 ] || producer_args+=(--seconds 3)
set -- "${producer_args[@]}"
if [ -n "$compare_broker" ] && [ ! -x "$compare_broker" ]; then
  echo "bench: no broker executable at $compare_broker" >&2
  exit 2
fi
if [ -n "$compare_addon" ]; then
  compare_addon=$(cd "$compare_addon" && pwd)
  if [ ! -f "$compare_addon/build/Release/ostrevia.node" ]; then
    echo "bench: no built addon in $compare_addon/build/Release (run npm install there)" >&2
    exit 2
  fi
fi
node_levels=(--inflight 1,4,16,256)
if [ -n "$baseline" ]; then
  for exe in $([ "$consume" -eq 1 ] && echo c_consumer_bench) $([ "$e2e" -eq 1 ] && echo e2e_latency); do
    if [ ! -x "$baseline/build/bench/bench/$exe" ]; then
      echo "bench: $baseline has no $exe (build/bench with the benches)" >&2
      exit 2
    fi
  done
  if [ ! -f "$baseline/build/Release/ostrevia.node" ]; then
    echo "bench: $baseline has no built addon (npm install there)" >&2
    exit 2
  fi
fi

# OSTREVIA_BUILD_DIR (as npm install reads it) names an existing build to reuse for the addon
# and the benches, which keeps its settings; otherwise build/bench is made, Release.
tools/install-deps.sh
npm install --no-audit --no-fund >/dev/null
bench_build=${OSTREVIA_BUILD_DIR:-build/bench}
bench_settings=(-DOSTREVIA_BUILD_BENCH=ON)
[ -f "$bench_build/CMakeCache.txt" ] || bench_settings+=(-DCMAKE_BUILD_TYPE=Release -DOSTREVIA_BUILD_TESTS=OFF)
cmake -S . -B "$bench_build" "${bench_settings[@]}" >/dev/null
cmake --build "$bench_build" --target pingpong raw_roundtrip remoting_bench c_producer_bench c_consumer_bench e2e_latency \
  -j "${OSTREVIA_BUILD_JOBS:-$(nproc)}" >/dev/null
bin=$bench_build/bench

source tools/local-broker.sh
start_local_broker --topic BenchTopic:8:8 --topic ConsumeBenchTopic:8:8 --topic E2eBenchTopic:8:8
work=$LOCAL_BROKER_WORK
address_of() {  # address_of FILE FIELD: "nameServer" or the first broker's master address
  node -e 'const a = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]);
           console.log(process.argv[2] === "nameServer" ? a.nameServer : a.brokers[0].master)' "$1" "$2"
}
broker_address=$(address_of "$work/addresses" broker)

echo "== load: $(uptime)"
[ "$only_consume" -eq 1 ] || for r in $(seq 1 "$runs"); do
  echo "== run $r of $runs"
  "$bin/pingpong" --runs 1 | tee -a "$work/pingpong.txt"
  "$bin/raw_roundtrip" --runs 1 --broker "$broker_address" --broker-pid "$local_broker_pid" | tee -a "$work/raw.txt"
  # invokeSync against the bench's own in-process broker; one JSON document per run.
  "$bin/remoting_bench" --benchmark_filter='SyncRoundTrip' --benchmark_format=json 2>/dev/null \
    >"$work/remoting-$r.json" || echo "remoting_bench failed" >&2
  "$bin/c_producer_bench" "$@" | tee -a "$work/c.txt"
  # Large bodies: 1 MiB sent uncompressed from one thread, beside the raw socket sending the
  # same pre-encoded frame (its "raw" line).
  "$bin/c_producer_bench" --threads 1 --body-size 1048576 --compress-over 2000000000 --count 3000 \
    --seconds 3 --in-flight 0 | tee -a "$work/c-large.txt"
  env -u UV_THREADPOOL_SIZE node bench/js/producer-bench.js "$@" "${node_levels[@]}" | tee -a "$work/node-default.txt"
  if [ -n "$compare_addon" ]; then
    env -u UV_THREADPOOL_SIZE OSTREVIA_BENCH_PACKAGE="$compare_addon" node bench/js/producer-bench.js "$@" \
      "${node_levels[@]}" | tee -a "$work/node-before.txt"
  fi
done

# The tables: medians of the "name=value" lines of each bench, grouped by "concurrency" when a
# line has one; fields are read by name, so a bench may print more than the table shows.
# What both table scripts read the bench output with: the work directory's files, their
# "name=value" fields, medians over the runs and a text table.
cat >"$work/table-common.js" <<'EOF'
const fs = require("fs");
module.exports = (work) => {
  const read = (name) => (fs.existsSync(`${work}/${name}`) ? fs.readFileSync(`${work}/${name}`, "utf8") : "");
  const fields = (line) => Object.fromEntries(line.trim().split(/\s+/).filter((kv) => kv.includes("="))
    .map((kv) => [kv.slice(0, kv.indexOf("=")), kv.slice(kv.indexOf("=") + 1)]));
  const median = (xs) => {
    const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
    if (!v.length) return NaN;
    const m = v.length >> 1;
    return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  };
  // key -> field -> median over the lines that begin with `prefix`, grouped by keyOf(fields)
  function medians(name, prefix, keyOf) {
    const by = new Map();
    for (const line of read(name).split("\n")) {
      if (!line.startsWith(prefix)) continue;
      const f = fields(line);
      const key = keyOf(f);
      if (!by.has(key)) by.set(key, []);
      by.get(key).push(f);
    }
    const out = new Map();
    for (const [key, rows] of by) {
      const m = {};
      for (const k of new Set(rows.flatMap(Object.keys))) m[k] = median(rows.map((r) => Number(r[k])));
      out.set(key, m);
    }
    return out;
  }
  function print(head, rows) {
    const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
    for (const r of [head, ...rows]) {
      console.log(r.map((v, i) => (i === 0 ? String(v).padEnd(widths[i]) : String(v).padStart(widths[i]))).join("  "));
    }
  }
  return { read, fields, median, medians, print };
};
EOF
cat >"$work/table.js" <<'EOF'
const fs = require("fs");
const [mode, work, runs] = process.argv.slice(2);
const { read, fields, median, medians, print } = require("./table-common.js")(work);
// concurrency (or the field `keyField`) -> field -> median over the runs, of the lines that begin
// with `prefix`
const groups = (name, prefix = "path=", keyField = "concurrency") => medians(name, prefix, (f) => f[keyField] || "1");
const fmt = (x, d = 1) => (Number.isFinite(x) ? x.toFixed(d) : "-");

function mainTable() {
  const limit = groups("pingpong.txt").get("1") || {};
  const raw = groups("raw.txt").get("1") || {};
  const c = groups("c.txt");
  // invokeSync: the median of each run's mean time per call, by benchmark name.
  const remoting = {};
  for (const name of fs.readdirSync(work).filter((n) => /^remoting-\d+\.json$/.test(n))) {
    let doc;
    try {
      doc = JSON.parse(read(name));
    } catch (e) {
      continue;
    }
    for (const b of doc.benchmarks || []) {
      if (b.run_type === "aggregate") continue;
      const scale = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 }[b.time_unit];
      (remoting[b.name] = remoting[b.name] || []).push(b.real_time * (scale || NaN));
    }
  }
  const rtt = limit.rtt_us;
  const rows = [];
  const row = (what, us, cpu, ratio, p50p99) =>
    rows.push([what, fmt(1e6 / us, 0), fmt(us, 1), fmt(us / rtt, 2), p50p99 || "-", cpu, ratio || "-"]);
  const cpuOf = (m) => (Number.isFinite(m.cpu_us_per_msg) ? fmt(m.cpu_us_per_msg, 1) +
    (Number.isFinite(m.peer_cpu_us_per_msg) ? " + broker " + fmt(m.peer_cpu_us_per_msg, 1) : "") : "-");
  const pct = (m) => (Number.isFinite(m.p50_us) ? fmt(m.p50_us, 0) + "/" + fmt(m.p99_us, 0) : "-");
  row("ping-pong limit (400/180 B)", rtt, cpuOf(limit) + " (both ends)");
  row("raw pre-encoded send", raw.rtt_us, cpuOf(raw), "adds " + fmt((raw.rtt_us - rtt) / rtt, 2) + " ping-pongs");
  for (const [name, times] of Object.entries(remoting)) {
    const label = name.replace(/^BM_/, "").replace(/\/.*$/, "");
    row((label.includes("client") ? "invokeSync " : "remoting ") + label, median(times), "-", "own in-process broker");
  }
  for (const [n, m] of c) {
    const ratio = n === "1" && Number.isFinite(raw.rtt_us)
      ? "adds " + fmt((1e6 / m.msgs_per_sec - raw.rtt_us) / rtt, 2) + " ping-pongs to raw" : "";
    row("C sends, " + n + " thread" + (n === "1" ? "" : "s"), 1e6 / m.msgs_per_sec, cpuOf(m), ratio, pct(m));
  }
  // The C bench names its CPU field per send; the Node.js one per message.
  const cpuOfC = (m) => (Number.isFinite(m.cpu_us_per_send) ? fmt(m.cpu_us_per_send, 1) : cpuOf(m));
  for (const [n, m] of groups("c.txt", "completion ")) {
    row("C completions, " + n + " in flight", 1e6 / m.msgs_per_sec, cpuOfC(m), "", pct(m));
  }
  // Client CPU and allocations per send beside the raw socket's, small and 1 MiB bodies.
  const perSend = (m, r) => (Number.isFinite(m.cpu_us_per_send) ? "cpu " + fmt(m.cpu_us_per_send, 1) + " us/send = " +
    fmt(m.cpu_us_per_send / r.cpu_us_per_send, 2) + "x raw's " + fmt(r.cpu_us_per_send, 1) + ", " +
    fmt(m.allocs_per_send, 1) + " allocs/send" : "");
  const c1 = c.get("1");
  const raw1 = groups("c.txt", "raw ").get("1");
  if (c1 && raw1) row("C sends, 1 thread: client cost", 1e6 / c1.msgs_per_sec, "-", perSend(c1, raw1));
  const large = groups("c-large.txt").get("1");
  const largeRaw = groups("c-large.txt", "raw ").get("1");
  if (large && largeRaw) {
    row("C sends, 1 MiB uncompressed, 1 thread", 1e6 / large.msgs_per_sec, "-", perSend(large, largeRaw), pct(large));
    row("raw send of the same 1 MiB frame", largeRaw.mean_us, "-", "");
  }
  // Node.js beside C at the same concurrency, or at C's largest thread count beyond it.
  const largestC = [...c.keys()].map(Number).sort((a, b) => a - b).pop();
  for (const [label, file] of [["default pool", "node-default.txt"], ["before, default pool", "node-before.txt"]]) {
    for (const [n, m] of groups(file)) {
      const at = c.has(n) ? n : Number(n) > largestC ? String(largestC) : null;
      const cm = at && c.get(at);
      const ratio = cm ? fmt(m.msgs_per_sec / cm.msgs_per_sec, 2) + " of C at " + at : "";
      row("Node.js " + n + " in flight, " + label, 1e6 / m.msgs_per_sec, cpuOf(m), ratio, pct(m));
    }
  }
  console.log(`\n== medians of ${runs} runs (x limit: us/msg over the ping-pong round trip)`);
  print(["what", "msgs/s", "us/msg", "x limit", "p50/p99 us", "cpu us/msg", "ratio"], rows);
}

function compareTable() {
  const sides = ["old", "new"].map((s) => ({
    limit: (groups(s + "-pingpong.txt").get("1") || {}).rtt_us,
    raw: groups(s + "-raw.txt").get("1") || {},
    c: groups(s + "-c.txt"),
  }));
  const rows = [];
  const row = (what, o, n) =>
    rows.push([what, fmt(o), fmt(o / sides[0].limit, 2), fmt(n), fmt(n / sides[1].limit, 2), fmt(n / o, 2)]);
  row("ping-pong limit", sides[0].limit, sides[1].limit);
  row("raw pre-encoded send", sides[0].raw.rtt_us, sides[1].raw.rtt_us);
  for (const n of sides[1].c.keys()) {
    row("C sends, " + n + " thread" + (n === "1" ? "" : "s"), 1e6 / (sides[0].c.get(n) || {}).msgs_per_sec, 1e6 / sides[1].c.get(n).msgs_per_sec);
  }
  console.log(`\n== before/after, medians of ${runs} runs`);
  print(["what", "old us/msg", "old x limit", "new us/msg", "new x limit", "new/old"], rows);
}

// Node.js before (--compare-addon) and after, side by side, by sends in flight.
function addonTable() {
  const before = groups("node-before.txt");
  const after = groups("node-default.txt");
  const c = groups("c.txt");
  const largestC = [...c.keys()].map(Number).sort((a, b) => a - b).pop();
  const rows = [];
  for (const [n, a] of after) {
    const b = before.get(n) || {};
    const at = c.has(n) ? n : String(largestC);
    const cm = c.get(at) || {};
    rows.push([n, fmt(b.msgs_per_sec, 0), fmt(a.msgs_per_sec, 0), fmt(a.msgs_per_sec / b.msgs_per_sec, 2),
      fmt(b.msgs_per_sec / cm.msgs_per_sec, 2), fmt(a.msgs_per_sec / cm.msgs_per_sec, 2), "C at " + at,
      fmt(b.p99_us, 0) + " / " + fmt(a.p99_us, 0), fmt(b.elu, 2) + " / " + fmt(a.elu, 2),
      fmt(1e6 * b.elu / b.msgs_per_sec, 1) + " / " + fmt(1e6 * a.elu / a.msgs_per_sec, 1)]);
  }
  // elu: the event loop's busy share while the level ran; loop us/msg: that share per send.
  console.log(`\n== Node.js sends before (--compare-addon) and after, medians of ${runs} runs`);
  print(["in flight", "before msgs/s", "after msgs/s", "after/before", "before/C", "after/C", "C", "p99 us before/after",
    "elu before/after", "loop us/msg before/after"], rows);
}

// The bursts, by side: medians of their runs.
function burstTable() {
  const rows = [];
  for (const [side, m] of groups("burst.txt", "burst ", "side")) {
    rows.push([side, fmt(m.seconds, 2), fmt(m.msgs_per_sec, 0), fmt(m.failed, 0),
      fmt(m.threads_idle, 0) + " / " + fmt(m.threads_peak, 0) + " / " + fmt(m.threads_after, 0),
      fmt(m.rss_start_kib / 1024, 0) + " / " + fmt(m.rss_peak_kib / 1024, 0) + " / " + fmt(m.rss_end_kib / 1024, 0)]);
  }
  console.log(`\n== bursts, medians of ${runs} runs`);
  print(["side", "seconds", "msgs/s", "failed", "threads idle/peak/after", "RSS MiB start/peak/after"], rows);
}

({ compare: compareTable, addon: addonTable, main: mainTable, burst: burstTable })[mode]();
EOF
if [ "$only_consume" -eq 0 ]; then
  node "$work/table.js" main "$work" "$runs"
  [ -z "$compare_addon" ] || node "$work/table.js" addon "$work" "$runs"
fi

if [ "$burst" -gt 0 ]; then
  echo
  echo "== $burst sends at once with Promise.all (threads and RSS in KiB: idle or start, peak, after)"
  for side in after before; do
    pkg=$PWD
    if [ "$side" = before ]; then
      [ -n "$compare_addon" ] || continue
      pkg=$compare_addon
    fi
    for r in $(seq 1 "$runs"); do
      env -u UV_THREADPOOL_SIZE OSTREVIA_BENCH_PACKAGE="$pkg" node bench/js/producer-bench.js --burst "$burst" |
        sed "s/^burst /burst side=$side /" | tee -a "$work/burst.txt"
    done
  done
  node "$work/table.js" burst "$work" "$runs"
fi

if [ -n "$compare_broker" ]; then
  # Before/after: the same benches against the given broker and the current one, one after
  # the other within each run, so that both see the same load.
  new_broker=build/Release/ostrevia-local-broker
  echo
  echo "== before/after: $compare_broker against $new_broker (load: $(uptime | sed 's/.*load/load/'))"
  for r in $(seq 1 "$runs"); do
    for side in old new; do
      exe=$compare_broker
      [ "$side" = new ] && exe=$new_broker
      "$exe" --topic BenchTopic:8:8 >"$work/$side-addresses" 2>"$work/$side-broker.log" &
      pid=$!
      for _ in $(seq 1 100); do [ -s "$work/$side-addresses" ] && break; sleep 0.1; done
      "$bin/pingpong" --runs 1 | tee -a "$work/$side-pingpong.txt"
      "$bin/raw_roundtrip" --runs 1 --broker "$(address_of "$work/$side-addresses" broker)" --broker-pid "$pid" \
        | tee -a "$work/$side-raw.txt"
      NAMESRV_ADDR=$(address_of "$work/$side-addresses" nameServer) "$bin/c_producer_bench" "$@" \
        | tee -a "$work/$side-c.txt"
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null || true
      rm -f "$work/$side-addresses"
    done
  done
  node "$work/table.js" compare "$work" "$runs"
fi

if [ "$consume" -eq 1 ] && [ -z "$baseline" ]; then
  # Both summaries read "name=value" lines: field() picks a value, file counts the input files.
  awk_fields='
    function field(line, name,   n, i, kv) {
      n = split(line, kv, " ")
      for (i = 1; i <= n; i++) if (index(kv[i], name "=") == 1) return substr(kv[i], length(name) + 2)
      return ""
    }
    FNR == 1 { file++ }
  '
  echo
  echo "== consume: C interface listener, 1/4/20 consume threads"
  "$bin/c_consumer_bench" "${consumer_args[@]+"${consumer_args[@]}"}" | tee "$work/c-consume.txt"
  : >"$work/before-consume.txt"
  if [ -n "$compare_addon" ]; then
    echo "== consume: Node.js listener of $compare_addon, 1/4/20 consume threads"
    node bench/js/consumer-bench.js "${consumer_args[@]+"${consumer_args[@]}"}" --package "$compare_addon" \
      | tee "$work/before-consume.txt"
  fi
  echo "== consume: Node.js listener, 1/4/20 consume threads"
  node bench/js/consumer-bench.js "${consumer_args[@]+"${consumer_args[@]}"}" | tee "$work/node-consume.txt"

  echo
  echo "== consume side by side (messages per second, medians; RSS in KiB)"
  awk "$awk_fields"'
    # By name, since the compared addon'"'"'s file is empty without --compare-addon: 1 C, 2 that
    # addon, 3 this one.
    { g = FILENAME ~ /\/c-consume.txt$/ ? 1 : FILENAME ~ /\/before-consume.txt$/ ? 2 : 3 }
    /^path=/ {
      t = field($0, "threads")
      rate[g, t] = field($0, "msgs_per_sec")
      loop[g, t] = field($0, "loop_us_per_msg")
      if (g == 1) order[++levels] = t
      if (g == 2) before = 1
    }
    /^soak / { soak[g] = $0 }
    END {
      if (before) {
        printf "%-8s %12s %12s %8s %10s %12s %8s %10s\n", "threads", "C msgs/s", "before", "before/C", "before us", "node msgs/s", "node/C", "loop us"
      } else {
        printf "%-8s %12s %12s %8s %10s\n", "threads", "C msgs/s", "node msgs/s", "node/C", "loop us"
      }
      for (i = 1; i <= levels; i++) {
        t = order[i]; c = rate[1, t]; b = rate[2, t]; n = rate[3, t]
        if (before) {
          printf "%-8s %12s %12s %8.2f %10s %12s %8.2f %10s\n", t, c, b, (c > 0 ? b / c : 0), loop[2, t], n, (c > 0 ? n / c : 0), loop[3, t]
        } else {
          printf "%-8s %12s %12s %8.2f %10s\n", t, c, n, (c > 0 ? n / c : 0), loop[3, t]
        }
      }
      for (f = 1; f <= 3; f++) if (soak[f] != "") printf "%-6s soak %ss: RSS %s -> %s KiB (%s of %s delivered)\n",
        (f == 1 ? "C" : f == 2 ? "before" : "node"), field(soak[f], "seconds"), field(soak[f], "rss_start_kib"), field(soak[f], "rss_end_kib"),
        field(soak[f], "delivered"), field(soak[f], "sent")
    }' "$work/c-consume.txt" "$work/before-consume.txt" "$work/node-consume.txt"
fi

# The consume and end-to-end rows, each bench once per run (the baseline's right before the
# current one within a run, so both see the same load), then medians of the runs: consume rates
# (C and Node.js listeners, Node.js as a ratio to C of the same side), allocations per consumed
# message, and end-to-end latency with its ratio to the raw send at the same pacing.
if [ "$e2e" -eq 1 ] || { [ "$consume" -eq 1 ] && [ -n "$baseline" ]; }; then
  sides=(new)
  [ -n "$baseline" ] && sides=(old new)
  for r in $(seq 1 "$runs"); do
    for side in "${sides[@]}"; do
      side_bin=$bin
      side_root=$(pwd)
      if [ "$side" = old ]; then
        side_bin=$baseline/build/bench/bench
        side_root=$baseline
      fi
      echo "== consume/e2e run $r of $runs: $side"
      if [ "$consume" -eq 1 ]; then
        "$side_bin/c_consumer_bench" --runs 1 --soak-seconds 0 "${consumer_args[@]+"${consumer_args[@]}"}" |
          tee -a "$work/$side-consume-c.txt"
        node "$side_root/bench/js/consumer-bench.js" --runs 1 --soak-seconds 0 "${consumer_args[@]+"${consumer_args[@]}"}" |
          tee -a "$work/$side-consume-node.txt"
      fi
      if [ "$e2e" -eq 1 ]; then
        "$side_bin/e2e_latency" --broker "$broker_address" "${e2e_args[@]+"${e2e_args[@]}"}" | tee -a "$work/$side-e2e-c.txt"
        # The current bench, with the side's addon: only the library and the addon differ.
        node bench/js/e2e-bench.js --addon "$side_root" "${e2e_args[@]+"${e2e_args[@]}"}" | tee -a "$work/$side-e2e-node.txt"
      fi
    done
  done
  cat >"$work/consume-table.js" <<'EOF'
const [work, runs, sidesText] = process.argv.slice(2);
const sides = sidesText.split(",");
const { medians, print } = require("./table-common.js")(work);
// key -> field -> median over the lines of that key (one line per run)
const pathMedians = (name, keyOf) => medians(name, "path=", keyOf);
const fmt = (x, d = 0) => (Number.isFinite(x) ? x.toFixed(d) : "-");
const data = Object.fromEntries(sides.map((side) => [side, {
  c: pathMedians(`${side}-consume-c.txt`, (f) => f.threads),
  node: pathMedians(`${side}-consume-node.txt`, (f) => f.threads),
  e2e: pathMedians(`${side}-e2e-c.txt`, (f) => `${f.path} ${f.rate}`),
  e2eNode: pathMedians(`${side}-e2e-node.txt`, (f) => `${f.path} ${f.rate}`),
}]));
const head = ["what"];
for (const side of sides) head.push(sides.length > 1 ? side : "value", sides.length > 1 ? `${side} ratio` : "ratio");
if (sides.length > 1) head.push("new/old");
const rows = [];
const row = (what, values, ratios) => {
  const r = [what];
  sides.forEach((_, i) => r.push(values[i], ratios[i]));
  if (sides.length > 1) {
    const o = parseFloat(values[0]);
    const n = parseFloat(values[sides.length - 1]);
    r.push(Number.isFinite(o) && Number.isFinite(n) && o > 0 ? fmt(n / o, 2) : "-");
  }
  rows.push(r);
};
const none = sides.map(() => "");
const at = (map, key) => map.get(key) || {};
for (const t of data[sides[sides.length - 1]].c.keys()) {
  row(`C consume, ${t} threads, msgs/s`, sides.map((s) => fmt(at(data[s].c, t).msgs_per_sec)), none);
  row(`Node.js consume, ${t} threads, msgs/s`, sides.map((s) => fmt(at(data[s].node, t).msgs_per_sec)),
    sides.map((s) => fmt(at(data[s].node, t).msgs_per_sec / at(data[s].c, t).msgs_per_sec, 2) + " of C"));
  row(`  C allocations per consumed message, ${t} threads`, sides.map((s) => fmt(at(data[s].c, t).allocs_per_msg, 1)), none);
  row(`  Node.js loop busy us per message, ${t} threads`, sides.map((s) => fmt(at(data[s].node, t).loop_us_per_msg, 2)), none);
}
for (const rate of ["100", "max"]) {
  const label = rate === "max" ? "as fast as one sender goes" : `${rate} msg/s`;
  const raw = (s) => at(data[s].e2e, `raw_paced ${rate}`);
  const pick = (s, which) => (which === "e2e_node" ? at(data[s].e2eNode, `${which} ${rate}`) : at(data[s].e2e, `${which} ${rate}`));
  for (const [which, what] of [["raw_paced", "raw pre-encoded send"], ["e2e_c", "end to end, C listener"], ["e2e_node", "end to end, Node.js listener"]]) {
    for (const p of ["p50_us", "p99_us"]) {
      row(`${what}, ${label}, ${p.replace("_us", "")} us`, sides.map((s) => fmt(pick(s, which)[p])),
        sides.map((s) => (which === "raw_paced" ? "" : fmt(pick(s, which)[p] / raw(s)[p], 2) + " x raw")));
    }
  }
  row(`  C send call (SendMessageSync) of those messages, ${label}, p50 us`, sides.map((s) => fmt(pick(s, "e2e_c").send_p50_us)),
    sides.map((s) => fmt(pick(s, "e2e_c").send_p50_us / raw(s).p50_us, 2) + " x raw"));
  row(`  C allocations per message sent and consumed, ${label}`, sides.map((s) => fmt(pick(s, "e2e_c").allocs_per_msg, 1)), none);
}
console.log(`\n== consume and end to end, medians of ${runs} runs`);
print(head, rows.filter((r) => r.slice(1, 1 + 2 * sides.length).some((v) => v !== "-" && v !== "" && v !== "- of C")));
EOF
  echo
  echo "== load: $(uptime)"
  node "$work/consume-table.js" "$work" "$runs" "$(IFS=,; echo "${sides[*]}")"
fi
