'use strict';
// What watching the clients costs, side by side in one run (medians of --runs rounds, the
// variants alternating within each round):
// - stats(): µs per call of consumer.stats() (a consumer owning --queues queues and its retry
//   queue, after traffic) and of producer.stats(), next to an empty native-free call;
// - an unsubscribed channel: ns per call of a function behind the hasSubscribers check the
//   send and delivery wrappers make, next to the bare call;
// - sends end to end: messages per second with no subscriber and with a subscriber on
//   'ostrevia:send', --inflight sends in flight.
// Against a local broker started here.
//
// usage: node bench/js/observe-bench.js [--runs R] [--calls N] [--sends N] [--queues Q] [--inflight K]
const diagnostics = require('diagnostics_channel');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { positiveInt, parseOptions } = require('./support');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-observe-bench-'));
process.env.HOME = home;
process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));

const { startLocalBroker } = require('../../lib/testing');
const { Producer, PushConsumer } = require('../..');

const TOPIC = 'ObserveBenchTopic';

function parse(argv) {
  const settings = { runs: 3, calls: 20000, sends: 5000, queues: 8, inflight: 16 };
  parseOptions(argv, {
    '--runs': (v) => { settings.runs = positiveInt(v); },
    '--calls': (v) => { settings.calls = positiveInt(v); },
    '--sends': (v) => { settings.sends = positiveInt(v); },
    '--queues': (v) => { settings.queues = positiveInt(v); },
    '--inflight': (v) => { settings.inflight = positiveInt(v); },
  });
  return settings;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// ns per call of fn over n calls.
function timeCalls(fn, n) {
  const began = process.hrtime.bigint();
  for (let i = 0; i < n; i++) fn(i);
  return Number(process.hrtime.bigint() - began) / n;
}

async function sendAll(producer, count, inflight) {
  let next = 0;
  const began = process.hrtime.bigint();
  const lane = async () => {
    while (next < count) {
      next++;
      await producer.send(TOPIC, 'observe-bench');
    }
  };
  await Promise.all(Array.from({ length: inflight }, lane));
  return count / (Number(process.hrtime.bigint() - began) / 1e9);
}

async function main() {
  const settings = parse(process.argv.slice(2));
  const broker = await startLocalBroker({
    brokers: 1,
    topics: [{ name: TOPIC, readQueues: settings.queues, writeQueues: settings.queues }],
  });
  const producer = new Producer('observe_bench_producer', null, { nameServer: broker.nameServer });
  const consumer = new PushConsumer('observe_bench_consumer', null, { nameServer: broker.nameServer });
  consumer.subscribe(TOPIC, '*');
  consumer.setListener((message, ack) => ack.done());
  await consumer.start();
  await producer.start();
  try {
    await sendAll(producer, 1000, settings.inflight); // warm-up: routes, connections, owned queues
    const owned = consumer.stats().queues.length;

    const rows = { consumerStats: [], producerStats: [], emptyCall: [], bare: [], checked: [], untraced: [], traced: [] };
    const channel = diagnostics.tracingChannel('ostrevia:send');
    const target = (i) => i + 1;
    let sink = 0;
    const subscriber = { start() {}, end() {}, asyncStart() {}, asyncEnd() {}, error() {} };
    for (let run = 0; run < settings.runs; run++) {
      const statsCalls = Math.max(1, Math.floor(settings.calls / 10));
      rows.emptyCall.push(timeCalls(() => { sink += target(1); }, statsCalls) / 1000);
      rows.consumerStats.push(timeCalls(() => { sink += consumer.stats().queues.length; }, statsCalls) / 1000);
      rows.producerStats.push(timeCalls(() => { sink += producer.stats().succeeded; }, statsCalls) / 1000);
      rows.bare.push(timeCalls((i) => { sink += target(i); }, settings.calls * 50));
      rows.checked.push(timeCalls((i) => {
        sink += channel.hasSubscribers ? -1 : target(i);
      }, settings.calls * 50));
      rows.untraced.push(await sendAll(producer, settings.sends, settings.inflight));
      channel.subscribe(subscriber);
      rows.traced.push(await sendAll(producer, settings.sends, settings.inflight));
      channel.unsubscribe(subscriber);
    }
    const m = Object.fromEntries(Object.entries(rows).map(([k, v]) => [k, median(v)]));
    console.log(`observe bench: ${settings.runs} runs (medians), consumer owning ${owned} queues, ${settings.inflight} sends in flight`);
    console.log(`stats(): consumer ${m.consumerStats.toFixed(2)} us/call, producer ${m.producerStats.toFixed(2)} us/call, empty call ${m.emptyCall.toFixed(3)} us/call`);
    console.log(`stats() once a second: consumer ${(m.consumerStats / 1e4).toFixed(5)} % of one core, producer ${(m.producerStats / 1e4).toFixed(5)} %`);
    console.log(`unsubscribed channel: ${m.checked.toFixed(2)} ns/call behind the check, ${m.bare.toFixed(2)} ns/call bare (+${(m.checked - m.bare).toFixed(2)} ns)`);
    console.log(`sends: ${m.untraced.toFixed(0)} msg/s without a subscriber, ${m.traced.toFixed(0)} msg/s with one on 'ostrevia:send' (ratio ${(m.traced / m.untraced).toFixed(3)})`);
    if (sink === 0.5) console.log('');
  } finally {
    await producer.shutdown();
    await consumer.shutdown();
    await broker.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
