'use strict';
// A burst of sends made at once, more than the library lets under way: the rest wait in its
// start queue with their message only, are started as those under way end, and each still
// ends by its own deadline counted from the call, with no thread added.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { Producer } = require('../..');

const TOPIC = 'JsSendBurstTopic';
// How long after its deadline a send may settle: the hand-offs to the event loop, on a
// shared machine. A send that settles later is one its deadline did not end.
const SETTLE_MARGIN_MS = 1000;

let broker;
let sequence = 0;
const uniqueGroup = (name) => `js_burst_${name}_${process.pid}_${++sequence}`;

before(async () => {
  broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC, readQueues: 1 }] });
});

after(async () => {
  if (broker) await broker.stop();
});

const { threadCount, sendTimed, bodies } = require('./support/sends');

test('a burst of sends beyond what the library lets under way is stored whole', async () => {
  const COUNT = 5000;
  const p = new Producer(uniqueGroup('stored'), null, { nameServer: broker.nameServer, sendMessageTimeout: 20000 });
  await p.start();
  const results = await sendTimed(p, TOPIC, bodies('stored', COUNT));
  assert.deepEqual(results.filter((o) => o.err).map((o) => o.err.message).slice(0, 3), []);
  assert.equal(new Set(results.map((o) => o.msgId)).size, COUNT);
  await p.shutdown();
});

// Made at once, more sends than the library lets under way: the rest wait in its start queue
// with their message only, and still each end by their own deadline from the call.
test('a burst of unanswered sends beyond what the library lets under way each end by their own deadline', async () => {
  const TIMEOUT_MS = 1500;
  const COUNT = 4000;
  const p = new Producer(uniqueGroup('burst'), null, { nameServer: broker.nameServer, sendMessageTimeout: TIMEOUT_MS });
  await p.start();
  await sendTimed(p, TOPIC, bodies('warm-up', 8));
  const idle = threadCount();
  await broker.command('fault broker-a:10:drop');
  try {
    const outcomes = sendTimed(p, TOPIC, bodies('burst', COUNT));
    const inFlight = threadCount();
    const results = await outcomes;
    const late = results.filter((o) => o.ms > TIMEOUT_MS + SETTLE_MARGIN_MS);
    assert.deepEqual(late.map((o) => o.ms).slice(0, 5), [], `${late.length} of ${COUNT} settled late`);
    const early = results.filter((o) => o.ms < TIMEOUT_MS - 50);
    assert.deepEqual(early.map((o) => o.ms).slice(0, 5), [], `${early.length} of ${COUNT} settled before their deadline`);
    const reasons = {};
    for (const { err } of results) {
      const key = err ? `${err.reason}/${err.retriable}` : 'stored';
      reasons[key] = (reasons[key] || 0) + 1;
    }
    assert.deepEqual(reasons, { 'timeout/true': COUNT });
    assert.ok(inFlight <= idle + 3, `threads: idle ${idle}, with ${COUNT} in flight ${inFlight}`);
  } finally {
    await broker.command('fault broker-a:10:clear');
  }
  const afterwards = await sendTimed(p, TOPIC, bodies('after', 20));
  assert.deepEqual(afterwards.filter((o) => o.err), []);
  await p.shutdown();
});

