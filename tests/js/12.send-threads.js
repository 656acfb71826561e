'use strict';
// Sends hold no thread while they wait: each is handed to the library, which calls back when it
// ends, by its deadline counted from the call, and the callback runs on the event loop. So the
// application's own work on the host's pool goes on while sends wait for a broker that never
// answers, the process gains no thread however many sends are in flight, every send ends by its
// own deadline, and a producer of another client id sending to a healthy broker is not held up.
// With maxInFlight, sends beyond the bound wait in call order with their deadline still counted
// from the call.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { AsyncLocalStorage } = require('async_hooks');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { storedRecords } = require('./support/broker');
const { runChild } = require('./support/child');
const { Producer } = require('../..');

const TOPIC = 'JsSendThreadsTopic';
// One queue each, so that the stored offsets tell the order of the sends of one test.
const ORDER_TOPIC = 'JsSendOrderTopic';
const LINE_TOPIC = 'JsSendLineTopic';
const LEFT_TOPIC = 'JsSendLeftTopic';
const HEALTHY_TOPIC = 'JsSendHealthyTopic';
// How long after its deadline a send may settle: the hand-offs to the event loop, on a
// shared machine. A send that settles later is one its deadline did not end.
const SETTLE_MARGIN_MS = 1000;

let broker;
let healthy;
let sequence = 0;
const uniqueGroup = (name) => `js_threads_${name}_${process.pid}_${++sequence}`;

before(async () => {
  const topics = [TOPIC, ORDER_TOPIC, LINE_TOPIC, LEFT_TOPIC].map((name) => ({ name, readQueues: 1 }));
  broker = await startLocalBroker({ brokers: 1, topics });
  healthy = await startLocalBroker({ brokers: 1, topics: [{ name: HEALTHY_TOPIC, readQueues: 1 }] });
});

after(async () => {
  if (broker) await broker.stop();
  if (healthy) await healthy.stop();
});

const { threadCount, sendTimed, bodies } = require('./support/sends');

async function storedBodies(topic) {
  const records = await storedRecords(broker, { topic, offset: 0, max: 32 });
  return records.map((record) => record.body.toString());
}

test('a file read completes while 8 sends wait on a broker that never answers', async () => {
  // In a child with the host's default pool of 4 threads, which 8 blocking sends would fill.
  const script = `
    const fs = require('fs');
    const { Producer } = require('.');
    (async () => {
      const p = new Producer('js_threads_stuck', null, { nameServer: process.env.NAMESRV_ADDR, sendMessageTimeout: 2000 });
      await p.start();
      await p.send(${JSON.stringify(TOPIC)}, 'warm-up');
      // Listening before saying so; a signal listener alone does not keep the loop alive.
      const alive = setInterval(() => {}, 1000);
      const go = new Promise((resolve) => process.once('SIGUSR2', resolve));
      console.log('ready');
      await go;
      clearInterval(alive);
      let ended = 0;
      const all = new Promise((resolve) => {
        for (let i = 0; i < 8; i++) p.send(${JSON.stringify(TOPIC)}, 'stuck-' + i, {}, () => { if (++ended === 8) resolve(); });
      });
      await new Promise((resolve) => setTimeout(resolve, 200));
      await fs.promises.readFile('/proc/self/status');
      console.log('read with ' + ended + ' ended');
      await all;
      console.log('all ended');
      await p.shutdown();
    })().catch((err) => { console.error(err); process.exitCode = 1; });`;
  const result = await runChild(script, {
    env: { NAMESRV_ADDR: broker.nameServer, UV_THREADPOOL_SIZE: undefined },
    onLine: async (line, child) => {
      if (line !== 'ready') return;
      await broker.command('fault broker-a:10:drop');
      child.kill('SIGUSR2');
    },
  });
  await broker.command('fault broker-a:10:clear');
  assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null }, result.stderr);
  assert.deepEqual(result.stdout.split('\n'), ['ready', 'read with 0 ended', 'all ended', '']);
});

test('1000 unanswered sends each end by their own deadline, add no thread, and hold up no other producer', async () => {
  const TIMEOUT_MS = 2000;
  const COUNT = 1000;
  // Another instance name: another client factory, as an application's second cluster would be.
  const stuck = new Producer(uniqueGroup('stuck'), uniqueGroup('stuck_instance'), { nameServer: broker.nameServer, sendMessageTimeout: TIMEOUT_MS });
  const other = new Producer(uniqueGroup('other'), uniqueGroup('other_instance'), { nameServer: healthy.nameServer, sendMessageTimeout: TIMEOUT_MS });
  await stuck.start();
  await other.start();
  // Both connected, with a few sends at once, so that every thread they use has started.
  await sendTimed(stuck, TOPIC, bodies('warm-up', 8));
  await sendTimed(other, HEALTHY_TOPIC, bodies('warm-up', 8));
  const idle = threadCount();

  await broker.command('fault broker-a:10:drop');
  try {
    const outcomes = sendTimed(stuck, TOPIC, bodies('dropped', COUNT));
    const seen = [threadCount()];
    // Meanwhile the other producer sends one message after another.
    const healthySends = [];
    let stuckDone = false;
    outcomes.then(() => (stuckDone = true));
    while (!stuckDone) {
      const [outcome] = await sendTimed(other, HEALTHY_TOPIC, ['healthy']);
      healthySends.push(outcome);
      if (healthySends.length % 50 === 0) seen.push(threadCount());
    }
    seen.push(threadCount());

    const results = await outcomes;
    const late = results.filter((o) => o.ms > TIMEOUT_MS + SETTLE_MARGIN_MS);
    assert.deepEqual(late.map((o) => o.ms).slice(0, 5), [], `${late.length} of ${COUNT} settled late`);
    const reasons = {};
    for (const { err } of results) {
      const key = err ? `${err.reason}/${err.retriable}` : 'stored';
      reasons[key] = (reasons[key] || 0) + 1;
    }
    assert.deepEqual(reasons, { 'timeout/true': COUNT });

    assert.ok(healthySends.length > 0);
    assert.deepEqual(healthySends.filter((o) => o.err), [], 'the healthy broker stored every send');
    const slowest = Math.max(...healthySends.map((o) => o.ms));
    assert.ok(slowest < 2000, `a send to the healthy broker took ${slowest} ms`);
    assert.ok(Math.max(...seen) <= idle + 3, `threads: idle ${idle}, with ${COUNT} in flight ${seen.join(' ')}`);
  } finally {
    await broker.command('fault broker-a:10:clear');
  }
  // Sends are answered as before once the broker answers again.
  const afterwards = await sendTimed(stuck, TOPIC, bodies('after', 20));
  assert.deepEqual(afterwards.filter((o) => o.err), []);
  assert.equal(new Set(afterwards.map((o) => o.msgId)).size, 20);
  await stuck.shutdown();
  await other.shutdown();
});

test('with maxInFlight 1 the sends go out one at a time, in call order', async () => {
  const p = new Producer(uniqueGroup('order'), null, { nameServer: broker.nameServer, maxInFlight: 1 });
  await p.start();
  const called = [];
  const outcomes = await Promise.all(
    bodies('ordered', 20).map(
      (body) => new Promise((resolve) => p.send(ORDER_TOPIC, body, {}, (err, status, msgId, offset) => {
        called.push(body);
        resolve({ err, offset });
      })),
    ),
  );
  assert.deepEqual(outcomes.filter((o) => o.err), []);
  assert.deepEqual(called, bodies('ordered', 20), 'called back in call order');
  const first = outcomes[0].offset;
  assert.deepEqual(outcomes.map((o) => o.offset), outcomes.map((_, i) => first + i), 'stored in call order');
  await p.shutdown();
});

test('sends waiting for a slot whose deadline passes fail as time-outs without being sent', async () => {
  const TIMEOUT_MS = 1000;
  const p = new Producer(uniqueGroup('line'), null, { nameServer: broker.nameServer, sendMessageTimeout: TIMEOUT_MS, maxInFlight: 3 });
  await p.start();
  await broker.command('fault broker-a:10:drop');
  let outcomes;
  try {
    // The broker stores each send it gets and never answers: the first three take their whole
    // deadline, and the others' deadlines pass while they wait.
    outcomes = await sendTimed(p, LINE_TOPIC, bodies('line', 12));
  } finally {
    await broker.command('fault broker-a:10:clear');
  }
  for (const o of outcomes) {
    assert.ok(o.err, `${o.body} failed`);
    assert.deepEqual({ reason: o.err.reason, retriable: o.err.retriable }, { reason: 'timeout', retriable: true }, o.body);
    assert.ok(o.ms <= TIMEOUT_MS + SETTLE_MARGIN_MS, `${o.body} settled after ${o.ms} ms`);
  }
  assert.match(outcomes[11].err.message, /maxInFlight/);
  assert.equal(outcomes[11].err.code, -1);
  // The first three were sent (maybe more than once: the first time-out closes the connection,
  // and the library tries the others again on a new one). A send let out of the line right at
  // the edge of its deadline may still go, with a millisecond left (the library ends a request
  // up to a millisecond before its deadline); the later ones were never sent.
  const stored = new Set(await storedBodies(LINE_TOPIC));
  assert.deepEqual(bodies('line', 3).filter((body) => !stored.has(body)), [], 'the first three were sent');
  assert.deepEqual(bodies('line', 12).slice(6).filter((body) => stored.has(body)), [], 'the last six were not');
  await p.shutdown();
});

test('a send let out of the line has only what is left of its deadline', async () => {
  const TIMEOUT_MS = 3000;
  const DELAY_MS = 2000;
  const p = new Producer(uniqueGroup('left'), null, { nameServer: broker.nameServer, sendMessageTimeout: TIMEOUT_MS, maxInFlight: 1 });
  await p.start();
  await p.send(LEFT_TOPIC, 'warm-up');
  // Every send is answered after 2 s: the first within its deadline; the second, let out then,
  // has 1 s left and must fail, where a deadline counted from its release would see it stored.
  await broker.command(`fault broker-a:10:delay:${DELAY_MS}`);
  let outcomes;
  try {
    outcomes = await sendTimed(p, LEFT_TOPIC, ['first', 'second']);
  } finally {
    await broker.command('fault broker-a:10:clear');
  }
  assert.equal(outcomes[0].err, undefined, outcomes[0].err?.message);
  assert.equal(outcomes[0].status, 0);
  assert.ok(outcomes[1].err, 'the second send failed');
  assert.equal(outcomes[1].err.reason, 'timeout');
  assert.ok(outcomes[1].ms <= TIMEOUT_MS + SETTLE_MARGIN_MS, `the second send settled after ${outcomes[1].ms} ms`);
  await p.shutdown();
});

test('shutdown ends the sends in flight and those in line as shut-down', async () => {
  const p = new Producer(uniqueGroup('shutdown'), null, { nameServer: broker.nameServer, sendMessageTimeout: 30000, maxInFlight: 2 });
  await p.start();
  await p.send(TOPIC, 'warm-up');
  await broker.command('fault broker-a:10:drop');
  try {
    const outcomes = sendTimed(p, TOPIC, bodies('cut', 5));
    await new Promise((resolve) => setTimeout(resolve, 200));
    await p.shutdown();
    const results = await outcomes;
    assert.deepEqual(
      results.map((o) => o.err && { reason: o.err.reason, retriable: o.err.retriable }),
      results.map(() => ({ reason: 'shut-down', retriable: false })),
    );
    // Well before the 30 s time-out: the shutdown ended them.
    assert.ok(results.every((o) => o.ms < 10000), results.map((o) => o.ms).join(' '));
  } finally {
    await broker.command('fault broker-a:10:clear');
  }
});

test('each send calls back in the async context it was made in, also when many complete at once', async () => {
  const storage = new AsyncLocalStorage();
  for (const maxInFlight of [undefined, 4]) {
    const p = new Producer(uniqueGroup('context'), null, { nameServer: broker.nameServer, maxInFlight });
    await p.start();
    const seen = await Promise.all(
      Array.from({ length: 24 }, (_, i) =>
        storage.run({ i }, () => new Promise((resolve) => p.send(TOPIC, `ctx-${i}`, {}, (err) => resolve({ i, err, store: storage.getStore() })))),
      ),
    );
    for (const { i, err, store } of seen) {
      assert.equal(err, undefined);
      assert.deepEqual(store, { i }, `send ${i}, maxInFlight ${maxInFlight}`);
    }
    await p.shutdown();
  }
});

test('a callback that throws is an uncaught exception and the other completions still run', async () => {
  const result = await runChild(`
    const { Producer } = require('.');
    process.on('uncaughtException', (err) => console.log('uncaught ' + err.message));
    (async () => {
      const p = new Producer('js_threads_throw', null, { nameServer: process.env.NAMESRV_ADDR });
      await p.start();
      let called = 0;
      await new Promise((resolve) => {
        for (let i = 0; i < 4; i++) {
          p.send(${JSON.stringify(TOPIC)}, 'throw-' + i, {}, () => {
            if (++called === 4) resolve();
            if (i === 1) throw new Error('from callback ' + i);
          });
        }
      });
      console.log('called ' + called);
      await p.shutdown();
    })();`, { env: { NAMESRV_ADDR: broker.nameServer } });
  assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null }, result.stderr);
  assert.deepEqual(result.stdout.split('\n').sort(), ['', 'called 4', 'uncaught from callback 1']);
});
