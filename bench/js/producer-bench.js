'use strict';
// Sends small messages from Node.js with 1, 4 and 16 sends in flight on one producer and
// prints, per level, messages per second and p50/p99 latency, in the same form as
// bench/c_producer_bench.cpp so that tools/bench.sh can set the two side by side.
//
// Each send holds a libuv work-pool thread for its whole round trip, so the pool bounds the
// sends that are really in flight. The pool is process-wide (fs, dns, zlib share it) and
// sized once, when first used; sizing it is the application's call, not the addon's: this
// bench, as the application, asks for 16 threads unless UV_THREADPOOL_SIZE is already set.
//
// Against NAMESRV_ADDR when it is set (tools/bench.sh starts one broker for both benches);
// otherwise against a local broker started here.
//
// usage: node bench/js/producer-bench.js [--count N] [--seconds S] [--inflight 1,4,16] [--body-size B]
if (!process.env.UV_THREADPOOL_SIZE) process.env.UV_THREADPOOL_SIZE = '16';

const fs = require('fs');
const os = require('os');
const path = require('path');

const { countList, positiveInt, parseOptions } = require('./support');

const TOPIC = 'BenchTopic';
const WARMUP_SENDS = 500;

function parse(argv) {
  const settings = { count: 50000, seconds: 10, inflight: [1, 4, 16], bodySize: 64 };
  parseOptions(argv, {
    '--count': (v) => { settings.count = positiveInt(v); },
    '--seconds': (v) => { settings.seconds = Math.max(0.1, Number(v) || 0.1); },
    '--body-size': (v) => { settings.bodySize = positiveInt(v); },
    '--inflight': (v) => { settings.inflight = countList(v); },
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
  latencies.sort((a, b) => a - b);
  console.log(
    `path=node concurrency=${inflight} sent=${latencies.length} failed=${failed} seconds=${elapsed.toFixed(2)} ` +
      `msgs_per_sec=${Math.round(latencies.length / elapsed)} p50_us=${Math.round(percentile(latencies, 0.5))} ` +
      `p99_us=${Math.round(percentile(latencies, 0.99))} uv_threadpool_size=${process.env.UV_THREADPOOL_SIZE}`,
  );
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
    const { startBroker } = require('../../tests/js/support/broker');
    broker = await startBroker(['--topic', `${TOPIC}:8:8`]);
    nameServer = broker.nameServer;
  }

  const { Producer } = require('../..');
  const producer = new Producer('js_bench_producer', null, { nameServer, logLevel: 3 });
  try {
    await producer.start();
    const body = Buffer.alloc(settings.bodySize, 'x');
    for (let i = 0; i < WARMUP_SENDS; i++) await send(producer, body);
    for (const inflight of settings.inflight) await run(producer, settings, inflight, body);
  } finally {
    await producer.shutdown();
    if (broker) await broker.stop();
  }
}

main().catch((err) => {
  console.error(`producer-bench: ${err.message}`);
  process.exitCode = 1;
});
