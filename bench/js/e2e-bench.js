'use strict';
// End-to-end latency into a Node.js listener: from the send call of a message (Producer.send
// with a callback) to the call of the listener for it, the same runs as bench/e2e_latency.cpp
// does for C (which prints the raw socket's round trip at the same pacing beside it). One
// sender sends one message at a time, either paced (--rates 100: a send every 10 ms, on a fixed
// schedule) or as fast as it goes (rate 0, "max"); the body carries process.hrtime.bigint()
// taken just before the send call (the monotonic clock the C bench reads too), and the listener
// takes its own at entry. Each run prints a "path=e2e_node" line per rate with that run's
// percentiles; tools/bench.sh takes the medians of the runs.
//
// Against NAMESRV_ADDR when it is set; otherwise against a local broker started here. With
// --addon DIR, the package in DIR (another checkout with its addon built) instead of this one,
// so that tools/bench.sh can run the same bench against a baseline.
//
// usage: node bench/js/e2e-bench.js [--rates 100,0] [--count N] [--fast-count N] [--runs R]
//                                   [--threads T] [--body-size B] [--addon DIR]
const fs = require('fs');
const os = require('os');
const path = require('path');

const { countList, positiveInt, parseOptions } = require('./support');

const TOPIC = 'E2eBenchTopic';
const QUEUES = 8;
const DELIVERY_TIMEOUT_MS = 60000;

function parse(argv) {
  const settings = { rates: [100, 0], count: 1000, fastCount: 10000, runs: 1, threads: 1, bodySize: 64, addon: '../..' };
  parseOptions(argv, {
    '--rates': (v) => { settings.rates = v.split(',').map((r) => Math.max(0, parseInt(r, 10) || 0)); },
    '--count': (v) => { settings.count = positiveInt(v); },
    '--fast-count': (v) => { settings.fastCount = positiveInt(v); },
    '--runs': (v) => { settings.runs = positiveInt(v); },
    '--threads': (v) => { settings.threads = countList(v)[0] || 1; },
    '--body-size': (v) => { settings.bodySize = positiveInt(v); },
    '--addon': (v) => { settings.addon = path.resolve(v); },
  });
  return settings;
}

const state = { level: -1, warm: 0, latencies: [], wanted: 0, reached: null };

function listener(message, ack) {
  const now = process.hrtime.bigint();
  ack.done();
  const parts = message.body.split(' ', 3);
  if (parts[0] !== 'e2e') return;
  const level = Number(parts[1]);
  if (level === 0) {
    state.warm++;
  } else if (level === state.level) {
    state.latencies.push(Number(now - BigInt(parts[2])) / 1e3);
    if (state.latencies.length >= state.wanted && state.reached) {
      const reached = state.reached;
      state.reached = null;
      reached();
    }
  }
}

function body(level, stamp, size) {
  const text = `e2e ${level} ${stamp} `;
  return text.length < size ? text + 'x'.repeat(size - text.length) : text;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

class Bench {
  constructor(addon, nameServer, settings) {
    this.addon = addon;
    this.nameServer = nameServer;
    this.settings = settings;
    this.levels = 0;
    this.producer = new addon.Producer('js_e2e_bench_producer', null, { nameServer, logLevel: 3 });
    this.consumer = null;
  }

  sendOne(level) {
    return new Promise((resolve) => {
      const stamp = process.hrtime.bigint();
      this.producer.send(TOPIC, body(level, stamp, this.settings.bodySize), {}, (err) => resolve(!err));
    });
  }

  // A consumer of a new group; ready once warm-up messages sent after its start reach it from
  // every queue (sends take the queues in turn).
  async startConsumer() {
    const group = `js_e2e_bench_${process.pid}`;
    this.consumer = new this.addon.PushConsumer(group, group, {
      nameServer: this.nameServer,
      threadCount: this.settings.threads,
      logLevel: 3,
    });
    this.consumer.subscribe(TOPIC, '*');
    this.consumer.setListener(listener);
    await this.consumer.start();
    state.warm = 0;
    const deadline = Date.now() + DELIVERY_TIMEOUT_MS;
    for (let sent = 0; state.warm < 4 * QUEUES || sent < 8 * QUEUES; sent++) {
      if (Date.now() > deadline) throw new Error('the warm-up messages did not arrive');
      await this.sendOne(0);
      await sleep(5);
    }
  }

  async e2e(run, rate) {
    const count = rate > 0 ? this.settings.count : this.settings.fastCount;
    state.level = ++this.levels;
    state.latencies = [];
    state.wanted = count;
    const all = new Promise((resolve) => {
      state.reached = resolve;
    });
    const timeout = sleep(DELIVERY_TIMEOUT_MS);
    const cpuStart = process.cpuUsage();
    let failed = 0;
    const start = process.hrtime.bigint();
    for (let i = 0; i < count; i++) {
      if (rate > 0) {
        // A fixed schedule: a late send does not push the later ones back.
        const due = start + BigInt(Math.round((1e9 * i) / rate));
        const ahead = Number(due - process.hrtime.bigint()) / 1e6;
        if (ahead > 0) await sleep(ahead);
      }
      if (!(await this.sendOne(state.level))) failed++;
    }
    state.wanted = count - failed;
    if (state.latencies.length >= state.wanted && state.reached) state.reached();
    await Promise.race([all, timeout]);
    const cpu = process.cpuUsage(cpuStart);
    const latencies = state.latencies.slice().sort((a, b) => a - b);
    state.level = -1;
    const mean = latencies.reduce((a, b) => a + b, 0) / Math.max(1, latencies.length);
    console.log(
      `path=e2e_node rate=${rate > 0 ? rate : 'max'} threads=${this.settings.threads} run=${run} count=${count} ` +
        `received=${latencies.length} failed=${failed} p50_us=${percentile(latencies, 0.5).toFixed(1)} ` +
        `p99_us=${percentile(latencies, 0.99).toFixed(1)} mean_us=${mean.toFixed(1)} ` +
        `cpu_us_per_msg=${((cpu.user + cpu.system) / Math.max(1, latencies.length)).toFixed(1)}`,
    );
  }
}

async function main() {
  const settings = parse(process.argv.slice(2));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-js-e2e-bench-'));
  process.env.HOME = home;
  process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));

  let broker = null;
  let nameServer = process.env.NAMESRV_ADDR;
  if (!nameServer) {
    const { startLocalBroker } = require('../../lib/testing');
    broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC, readQueues: QUEUES }] });
    nameServer = broker.nameServer;
  }
  const bench = new Bench(require(settings.addon), nameServer, settings);
  try {
    await bench.producer.start();
    await bench.startConsumer();
    for (let run = 1; run <= settings.runs; run++) {
      for (const rate of settings.rates) await bench.e2e(run, rate);
    }
  } finally {
    if (bench.consumer) await bench.consumer.shutdown();
    await bench.producer.shutdown();
    if (broker) await broker.stop();
  }
}

main().catch((err) => {
  console.error(`e2e-bench: ${err.message}`);
  process.exitCode = 1;
});
