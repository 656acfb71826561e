'use strict';
// End-to-end consume rate into a Node.js listener that acknowledges at once, with 1, 4 and 20
// consume threads, the same runs as bench/c_consumer_bench.cpp (which prints its lines in the
// same form, so that tools/bench.sh can set the two side by side): each run preloads the broker
// with small messages for a group whose offsets stand at the end of the topic, starts a
// PushConsumer of that group and times the first to the last delivery; a line per thread count
// gives the median of the runs, of the rate and of the event loop's busy time per delivery
// (loop_us_per_msg). Then a soak run (sending and consuming at once) with the
// process's resident set size at its start and end.
//
// Against NAMESRV_ADDR when it is set (tools/bench.sh starts one broker for both benches);
// otherwise against a local broker started here.
//
// With --sample-seconds T the soak also prints the memory figures every T seconds, to tell growth
// that levels off (the allocator, the collector's young generation) from memory kept per message.
//
// With --consume-timeout MS the consumers run with that "consumeTimeout" (the watchdog's cost per
// delivery; no delivery comes near it).
//
// With --package DIR the bench loads the package (and so the addon) found in DIR instead of this
// checkout's, and labels its lines path=node-DIRNAME: a copy of an earlier build, run beside this
// one in the same session, gives before/after figures of one machine state.
//
// usage: node bench/js/consumer-bench.js [--count N] [--threads 1,4,20] [--runs R] [--soak-seconds S] [--body-size B]
//                                        [--sample-seconds T] [--consume-timeout MS] [--package DIR]
if (!process.env.UV_THREADPOOL_SIZE) process.env.UV_THREADPOOL_SIZE = '16';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { performance } = require('perf_hooks');

const { countList, positiveInt, parseOptions } = require('./support');

const TOPIC = 'ConsumeBenchTopic';
const QUEUES = 8;
// Two per queue (sends take the queues in turn): once all are consumed, every queue has an offset.
const PROBES = 2 * QUEUES;
const SENDS_IN_FLIGHT = 16;
const DELIVERY_TIMEOUT_MS = 120000;

function parse(argv) {
  // Keep the backlog per queue (count / queues) below the consumer's per-queue cache limit (1000):
  // past it pulls pause for a second, and the run would time the pause.
  const settings = { count: 6000, threads: [1, 4, 20], runs: 3, soakSeconds: 5, bodySize: 64, sampleSeconds: 0, consumeTimeout: 0, package: null };
  parseOptions(argv, {
    '--count': (v) => { settings.count = positiveInt(v); },
    '--runs': (v) => { settings.runs = positiveInt(v); },
    '--soak-seconds': (v) => { settings.soakSeconds = Math.max(0, Number(v) || 0); },
    '--sample-seconds': (v) => { settings.sampleSeconds = Math.max(0, Number(v) || 0); },
    '--body-size': (v) => { settings.bodySize = positiveInt(v); },
    '--threads': (v) => { settings.threads = countList(v); },
    '--consume-timeout': (v) => { settings.consumeTimeout = positiveInt(v); },
    '--package': (v) => { settings.package = path.resolve(v); },
  });
  return settings;
}

// Deliveries of the current run.
const deliveries = { count: 0, first: 0n, last: 0n, target: Infinity, reached: null };

function listener(message, ack) {
  ack.done();
  const now = process.hrtime.bigint();
  if (deliveries.count === 0) deliveries.first = now;
  deliveries.last = now;
  if (++deliveries.count >= deliveries.target && deliveries.reached) {
    const reached = deliveries.reached;
    deliveries.reached = null;
    reached();
  }
}

function expectDeliveries(target, timeoutMs = DELIVERY_TIMEOUT_MS) {
  Object.assign(deliveries, { count: 0, first: 0n, last: 0n, target });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${deliveries.count} of ${target} deliveries`)), timeoutMs);
    deliveries.reached = () => {
      clearTimeout(timer);
      resolve();
    };
  });
}

class Bench {
  constructor(addon, nameServer, settings) {
    this.addon = addon;
    this.nameServer = nameServer;
    this.settings = settings;
    this.body = Buffer.alloc(settings.bodySize, 'x');
    this.groups = 0;
    this.instances = 0;
    this.producer = new addon.Producer('js_consume_bench_producer', null, { nameServer, logLevel: 3 });
  }

  // A consumer of `group` with a client factory of its own, so its first rebalance runs as it starts.
  async consumer(group, threadCount) {
    const c = new this.addon.PushConsumer(group, `${group}_${++this.instances}`, {
      nameServer: this.nameServer,
      threadCount,
      logLevel: 3,
      ...(this.settings.consumeTimeout > 0 ? { consumeTimeout: this.settings.consumeTimeout } : {}),
    });
    c.subscribe(TOPIC, '*');
    c.setListener(listener);
    await c.start();
    return c;
  }

  async send(count) {
    let claimed = 0;
    const lane = async () => {
      while (claimed++ < count) await this.producer.send(TOPIC, this.body);
    };
    await Promise.all(Array.from({ length: SENDS_IN_FLIGHT }, lane));
  }

  // A new group whose offsets stand at the current end of every queue: its first consumer takes
  // the queues at their last offset and consumes the probes, and its shutdown stores that.
  async warmGroup() {
    const group = `js_consume_bench_${process.pid}_${++this.groups}`;
    const probes = expectDeliveries(PROBES);
    const warm = await this.consumer(group, 1);
    await this.send(PROBES);
    await probes;
    await warm.shutdown();
    return group;
  }

  // The rate, and the event loop's busy time per delivery (what each costs the loop, less
  // sensitive to a loaded machine than the rate), from the consumer's start to the last delivery.
  async run(threadCount) {
    const group = await this.warmGroup();
    await this.send(this.settings.count);
    const all = expectDeliveries(this.settings.count);
    const c = await this.consumer(group, threadCount);
    const before = performance.eventLoopUtilization();
    const counted = deliveries.count;
    await all;
    const busy = performance.eventLoopUtilization(before).active;
    const seconds = Number(deliveries.last - deliveries.first) / 1e9;
    await c.shutdown();
    const delivered = this.settings.count - counted;
    return { rate: seconds > 0 ? this.settings.count / seconds : 0, loopMicros: delivered > 0 ? (busy * 1000) / delivered : 0 };
  }

  async soak(threadCount, label) {
    const group = await this.warmGroup();
    const c = await this.consumer(group, threadCount);
    // With --expose-gc, garbage is collected before each reading, so that what grows is what lives.
    if (global.gc) global.gc();
    const startMemory = process.memoryUsage();
    const started = Date.now();
    const kib = (bytes) => Math.round(bytes / 1024);
    const sampler =
      this.settings.sampleSeconds > 0 &&
      setInterval(() => {
        const m = process.memoryUsage();
        console.log(
          `sample seconds=${Math.round((Date.now() - started) / 1000)} delivered=${deliveries.count} ` +
            `rss_kib=${kib(m.rss)} heap_total_kib=${kib(m.heapTotal)} heap_used_kib=${kib(m.heapUsed)} ` +
            `external_kib=${kib(m.external)} array_buffers_kib=${kib(m.arrayBuffers)}`,
        );
      }, this.settings.sampleSeconds * 1000);
    const end = Date.now() + this.settings.soakSeconds * 1000;
    let sent = 0;
    // The target is known once the sending ends.
    const all = expectDeliveries(Infinity, this.settings.soakSeconds * 1000 + DELIVERY_TIMEOUT_MS);
    while (Date.now() < end) {
      await this.send(1000);
      sent += 1000;
    }
    deliveries.target = sent;
    if (deliveries.count >= sent) deliveries.reached();
    await all;
    if (sampler) clearInterval(sampler);
    if (global.gc) global.gc();
    const endMemory = process.memoryUsage();
    await c.shutdown();
    console.log(
      `soak path=${label} threads=${threadCount} seconds=${this.settings.soakSeconds} sent=${sent} delivered=${deliveries.count} ` +
        `rss_start_kib=${kib(startMemory.rss)} rss_end_kib=${kib(endMemory.rss)} ` +
        `heap_start_kib=${kib(startMemory.heapUsed)} heap_end_kib=${kib(endMemory.heapUsed)}`,
    );
  }
}

async function main() {
  const settings = parse(process.argv.slice(2));
  // The library logs under $HOME/logs: keep the bench's log out of the caller's home.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-js-consume-bench-'));
  process.env.HOME = home;
  process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));

  let broker = null;
  let nameServer = process.env.NAMESRV_ADDR;
  if (!nameServer) {
    const { startLocalBroker } = require('../../lib/testing');
    broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC, readQueues: QUEUES }] });
    nameServer = broker.nameServer;
  }

  const label = settings.package ? `node-${path.basename(settings.package)}` : 'node';
  const bench = new Bench(require(settings.package || '../..'), nameServer, settings);
  try {
    await bench.producer.start();
    for (const threadCount of settings.threads) {
      const results = [];
      for (let r = 0; r < settings.runs; r++) results.push(await bench.run(threadCount));
      const rates = results.map((x) => x.rate).sort((a, b) => a - b);
      const loop = results.map((x) => x.loopMicros).sort((a, b) => a - b);
      console.log(
        `path=${label} threads=${threadCount} runs=${settings.runs} count=${settings.count} ` +
          `msgs_per_sec=${Math.round(rates[rates.length >> 1])} min=${Math.round(rates[0])} max=${Math.round(rates[rates.length - 1])} ` +
          `loop_us_per_msg=${loop[loop.length >> 1].toFixed(2)}`,
      );
    }
    if (settings.soakSeconds > 0) await bench.soak(settings.threads[settings.threads.length - 1], label);
  } finally {
    await bench.producer.shutdown();
    if (broker) await broker.stop();
  }
}

main().catch((err) => {
  console.error(`consumer-bench: ${err.message}`);
  process.exitCode = 1;
});
