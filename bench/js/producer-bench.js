'use strict';
// Sends small messages from Node.js with 1, 4 and 16 sends in flight on one producer and
// prints, per level, messages per second and p50/p99 latency, in the same form as
// bench/c_producer_bench.cpp so that tools/bench.sh can set the two side by side.
//
// Sends hold no thread while they wait, so the libuv work pool's size should not matter; with
// --pools default,16 the bench shows it by running each level with the default pool and with
// UV_THREADPOOL_SIZE=16, each in a process of its own (the pool is sized once per process).
// Lines carry uv_threadpool_size=default or =16. Without --pools, one run in this process.
// --runs R repeats each level R times and reports the median run by messages per second.
// Each line also tells the event loop's utilisation while the level ran (elu: the share of the
// time the loop was busy rather than waiting), what the sends cost the application's thread.
//
// --burst N: instead, N sends at once with Promise.all on one producer, printing one "burst"
// line: how long they took, how many failed, the process's threads (idle, the most seen while
// they were in flight, after) and its resident set in KiB (before, the most seen, after).
//
// Against NAMESRV_ADDR when it is set (tools/bench.sh starts one broker for both benches);
// otherwise against a local broker started here and shared by the runs. OSTREVIA_BENCH_PACKAGE
// names another checkout of the package to measure (its built addon), for a before/after run.
//
// usage: node bench/js/producer-bench.js [--count N] [--seconds S] [--inflight 1,4,16]
//          [--body-size B] [--pools default,16] [--runs R] [--burst N]
const { spawnSync } = require('child_process');
const { performance } = require('perf_hooks');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { countList, positiveInt, parseOptions } = require('./support');

const TOPIC = 'BenchTopic';
const WARMUP_SENDS = 500;

function parse(argv) {
  const settings = { count: 50000, seconds: 10, inflight: [1, 4, 16], bodySize: 64, pools: null, runs: 1, burst: 0 };
  parseOptions(argv, {
    '--count': (v) => { settings.count = positiveInt(v); },
    '--seconds': (v) => { settings.seconds = Math.max(0.1, Number(v) || 0.1); },
    '--body-size': (v) => { settings.bodySize = positiveInt(v); },
    '--inflight': (v) => { settings.inflight = countList(v); },
    '--pools': (v) => { settings.pools = v.split(',').filter((pool) => pool === 'default' || positiveInt(pool) === Number(pool)); },
    '--runs': (v) => { settings.runs = positiveInt(v); },
    '--burst': (v) => { settings.burst = positiveInt(v); },
  });
  return settings;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

const send = (producer, body) =>
  new Promise((resolve) => producer.send(TOPIC, body, {}, (err) => resolve(err)));

async function run(producer, settings, inflight, body) {
  const latencies = [];
  let claimed = 0;
  let failed = 0;
  const cpuStart = process.cpuUsage();
  const eluStart = performance.eventLoopUtilization();
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(Math.round(settings.seconds * 1e9));
  async function lane() {
    while (claimed++ < settings.count && process.hrtime.bigint() < deadline) {
      const begin = process.hrtime.bigint();
      const err = await send(producer, body);
      if (err) {
        failed++;
        console.error(`send failed: ${err.message}`);
        continue;
      }
      latencies.push(Number(process.hrtime.bigint() - begin) / 1e3);
    }
  }
  await Promise.all(Array.from({ length: inflight }, lane));
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  const elu = performance.eventLoopUtilization(eluStart).utilization;
  // CPU of the whole process (event loop, library threads) per stored send.
  const cpu = process.cpuUsage(cpuStart);
  const cpuPerMsg = latencies.length > 0 ? (cpu.user + cpu.system) / latencies.length : 0;
  latencies.sort((a, b) => a - b);
  return {
    line:
      `path=node concurrency=${inflight} sent=${latencies.length} failed=${failed} seconds=${elapsed.toFixed(2)} ` +
      `msgs_per_sec=${Math.round(latencies.length / elapsed)} p50_us=${Math.round(percentile(latencies, 0.5))} ` +
      `p99_us=${Math.round(percentile(latencies, 0.99))} cpu_us_per_msg=${cpuPerMsg.toFixed(1)} elu=${elu.toFixed(2)} ` +
      `uv_threadpool_size=${process.env.UV_THREADPOOL_SIZE || 'default'}`,
    rate: latencies.length / elapsed,
  };
}

function processStatus() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)[1]);
  return { threads: field('Threads'), rssKib: field('VmRSS') };
}

// N sends at once, sampling threads and RSS every 10 ms while they are in flight.
async function burst(producer, settings, body) {
  const before = processStatus();
  let peak = { ...before };
  const sample = () => {
    const now = processStatus();
    peak = { threads: Math.max(peak.threads, now.threads), rssKib: Math.max(peak.rssKib, now.rssKib) };
  };
  const sampler = setInterval(sample, 10);
  let failed = 0;
  const start = process.hrtime.bigint();
  const sends = [];
  for (let i = 0; i < settings.burst; i++) {
    sends.push(producer.send(TOPIC, body).catch((err) => {
      if (failed++ === 0) console.error(`send failed: ${err.message}`);
    }));
  }
  sample();
  await Promise.all(sends);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  clearInterval(sampler);
  sample();
  const after = processStatus();
  return (
    `burst sent=${settings.burst - failed} failed=${failed} seconds=${seconds.toFixed(2)} ` +
    `msgs_per_sec=${Math.round((settings.burst - failed) / seconds)} threads_idle=${before.threads} ` +
    `threads_peak=${peak.threads} threads_after=${after.threads} rss_start_kib=${before.rssKib} ` +
    `rss_peak_kib=${peak.rssKib} rss_end_kib=${after.rssKib}`
  );
}

// The median of `runs` runs of one level, by messages per second.
async function medianRun(producer, settings, inflight, body) {
  const results = [];
  for (let i = 0; i < settings.runs; i++) results.push(await run(producer, settings, inflight, body));
  results.sort((a, b) => a.rate - b.rate);
  const median = results[Math.floor(results.length / 2)];
  return settings.runs > 1 ? `${median.line} runs=${settings.runs}` : median.line;
}

// One child process per pool setting, each running every level; their lines are printed as
// they come, in pool order.
function runPools(settings, argv, nameServer) {
  const passOn = [];
  for (let i = 0; i + 1 < argv.length; i += 2) {
    if (argv[i] !== '--pools') passOn.push(argv[i], argv[i + 1]);
  }
  for (const pool of settings.pools) {
    const env = { ...process.env, NAMESRV_ADDR: nameServer, OSTREVIA_BENCH_CHILD: '1' };
    if (pool === 'default') delete env.UV_THREADPOOL_SIZE;
    else env.UV_THREADPOOL_SIZE = pool;
    const child = spawnSync(process.execPath, [__filename, ...passOn], { env, stdio: ['ignore', 'inherit', 'inherit'] });
    if (child.status !== 0) process.exitCode = 1;
  }
}

async function main() {
  const settings = parse(process.argv.slice(2));
  // The library logs under $HOME/logs: keep the bench's log out of the caller's home.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-js-bench-'));
  process.env.HOME = home;
  process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));

  let broker = null;
  let nameServer = process.env.NAMESRV_ADDR;
  if (!nameServer) {
    const { startLocalBroker } = require('../../lib/testing');
    broker = await startLocalBroker({ topics: [{ name: TOPIC, readQueues: 8 }] });
    nameServer = broker.nameServer;
  }

  const inProcess = process.env.OSTREVIA_BENCH_CHILD === '1' || !settings.pools;
  if (!inProcess) {
    try {
      runPools(settings, process.argv.slice(2), nameServer);
    } finally {
      if (broker) await broker.stop();
    }
    return;
  }

  const { Producer } = require(process.env.OSTREVIA_BENCH_PACKAGE || path.join(__dirname, '..', '..'));
  const producer = new Producer('js_bench_producer', null, { nameServer, logLevel: 3 });
  try {
    await producer.start();
    const body = Buffer.alloc(settings.bodySize, 'x');
    for (let i = 0; i < WARMUP_SENDS; i++) await send(producer, body);
    if (settings.burst > 0) {
      console.log(await burst(producer, settings, body));
      return;
    }
    for (const inflight of settings.inflight) console.log(await medianRun(producer, settings, inflight, body));
  } finally {
    await producer.shutdown();
    if (broker) await broker.stop();
  }
}

main().catch((err) => {
  console.error(`producer-bench: ${err.message}`);
  process.exitCode = 1;
});
