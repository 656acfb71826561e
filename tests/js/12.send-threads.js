'use strict';
// Sends run on threads the addon owns, not on the host's work pool: the application's own file
// work goes on while sends wait for a broker that never answers, the threads are bounded however
// many sends wait, and every send still ends (by its time-out, or when the broker answers again).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { AsyncLocalStorage } = require('async_hooks');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { runChild } = require('./support/child');
const { Producer } = require('../..');

const TOPIC = 'JsSendThreadsTopic';
const MAX_SEND_THREADS = 32;

let broker;

before(async () => {
  broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC, readQueues: 1 }] });
});

after(async () => {
  if (broker) await broker.stop();
});

const sendThreads = () =>
  fs.readdirSync('/proc/self/task').filter((tid) => {
    try {
      return fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim() === 'ostreviaSend';
    } catch {
      return false;  // the thread ended meanwhile
    }
  }).length;

// Each send's outcome, in completion order, once all have called back.
function sendAll(producer, count, prefix) {
  return new Promise((resolve) => {
    const outcomes = [];
    for (let i = 0; i < count; i++) {
      producer.send(TOPIC, `${prefix}-${i}`, {}, (err, status, msgId, offset) => {
        outcomes.push(err ? { err } : { status, msgId, offset });
        if (outcomes.length === count) resolve(outcomes);
      });
    }
  });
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

test('sends beyond the thread bound wait in line and all complete', async () => {
  const p = new Producer('js_threads_bound', null, { nameServer: broker.nameServer, sendMessageTimeout: 1500 });
  await p.start();
  await p.send(TOPIC, 'warm-up');
  // Every send is held for about its time-out, so the threads are all busy at once.
  await broker.command('fault broker-a:10:delay:1000');
  try {
    const sending = sendAll(p, 80, 'held');
    await new Promise((resolve) => setTimeout(resolve, 500));
    const busy = sendThreads();
    assert.ok(busy > 8 && busy <= MAX_SEND_THREADS, `${busy} send threads`);
    const outcomes = await sending;
    assert.equal(outcomes.length, 80);
    const offsets = outcomes.filter((o) => !o.err).map((o) => o.offset);
    assert.equal(new Set(offsets).size, offsets.length, 'every stored send has its own offset');
    assert.ok(sendThreads() <= MAX_SEND_THREADS);
  } finally {
    await broker.command('fault broker-a:10:clear');
  }
  // The pool serves sends as before once the broker answers at once again.
  const outcomes = await sendAll(p, 20, 'after');
  assert.deepEqual(outcomes.filter((o) => o.err), []);
  assert.equal(new Set(outcomes.map((o) => o.msgId)).size, 20);
  await p.shutdown();
});

test('each send calls back in the async context it was made in, also when many complete at once', async () => {
  const p = new Producer('js_threads_context', null, { nameServer: broker.nameServer });
  await p.start();
  const storage = new AsyncLocalStorage();
  const seen = await Promise.all(
    Array.from({ length: 24 }, (_, i) =>
      storage.run({ i }, () => new Promise((resolve) => p.send(TOPIC, `ctx-${i}`, {}, (err) => resolve({ i, err, store: storage.getStore() })))),
    ),
  );
  for (const { i, err, store } of seen) {
    assert.equal(err, undefined);
    assert.deepEqual(store, { i }, `send ${i}`);
  }
  await p.shutdown();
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
