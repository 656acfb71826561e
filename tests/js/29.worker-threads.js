'use strict';
// The addon in worker threads: loaded in the main thread and in workers at once (or in a
// worker alone), each environment's clients send and consume on their own; a worker that is
// terminated or exits while its consumer delivers, its listener holds verdicts or its sends
// wait for the broker shuts only its own clients down, and the rest of the process goes on;
// workers made and ended one after another leave no threads or descriptors behind; the process
// ends cleanly while a worker's clients still run. Each case runs in a process of its own that
// must end by itself.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { runChild } = require('./support/child');

const TOPICS = ['JsWorkerMainTopic', 'JsWorkerOneTopic', 'JsWorkerTwoTopic', 'JsWorkerAloneTopic', 'JsWorkerStopTopic'];
// Output that a crash, an abort or a sanitizer leaves on standard error.
const CRASH = /Sanitizer|Assertion|abort|terminate called|Segmentation|FATAL ERROR|core dumped|uv_loop_close/i;
const CHILD_BOUND_MS = 20000;

let broker;
let sequence = 0;
const uniqueGroup = (name) => `js_worker_${name}_${process.pid}_${++sequence}`;

before(async () => {
  broker = await startLocalBroker({ brokers: 1, delayScale: 0.001, topics: TOPICS.map((name) => ({ name, readQueues: 1 })) });
});

after(async () => {
  if (broker) await broker.stop();
});

function assertEnded(result, name, { code = 0 } = {}) {
  assert.equal(result.timedOut, false, `${name}: did not end by itself: ${result.stdout}${result.stderr}`);
  assert.deepEqual({ code: result.code, signal: result.signal }, { code, signal: null }, `${name}: ${result.stderr}`);
  assert.doesNotMatch(result.stderr, CRASH, name);
}

// Defined in every environment that uses the addon (main thread or worker): a consumer and a
// producer of `topic` (instance name null, so all environments share one client factory), a
// warm-up until the consumer owns the topic's queue, then `count` messages named after the
// environment; resolves once all have arrived and both clients are shut down, to what the
// listener received: its own messages and any other.
const ROUND_TRIP = `
  const { Producer, PushConsumer } = require(process.cwd());
  async function roundTrip({ name, topic, group, nameServer, count }) {
    const received = [];
    const c = new PushConsumer(group, null, { nameServer, threadCount: 2 });
    c.subscribe(topic, '*');
    c.setListener((message, ack) => { received.push(message.body); ack.done(); });
    await c.start();
    const p = new Producer(group + '_p', null, { nameServer });
    await p.start();
    const mine = (body) => body.startsWith(name + '-');
    for (let i = 0; !received.some(mine); i++) {
      await p.send(topic, name + '-probe-' + i);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    for (let i = 0; i < count; i++) await p.send(topic, name + '-message-' + i);
    while (!received.includes(name + '-message-' + (count - 1))) await new Promise((resolve) => setTimeout(resolve, 20));
    await c.shutdown();
    await p.shutdown();
    return {
      messages: received.filter((body) => body.startsWith(name + '-message-')).length,
      foreign: received.filter((body) => !mine(body)),
    };
  }
`;

const WORKER_ROUND_TRIP = `
  const { workerData, parentPort } = require('worker_threads');
  ${ROUND_TRIP}
  roundTrip(workerData).then((result) => parentPort.postMessage(result));
`;

// Child-side: a worker running WORKER_ROUND_TRIP, resolved to its result once it has exited 0.
const RUN_WORKER = `
  const { Worker } = require('worker_threads');
  function runWorker(workerData) {
    return new Promise((resolve, reject) => {
      const worker = new Worker(${JSON.stringify(WORKER_ROUND_TRIP)}, { eval: true, workerData });
      let result;
      worker.on('message', (message) => { result = message; });
      worker.on('error', reject);
      worker.on('exit', (code) => (code === 0 ? resolve(result) : reject(new Error('worker exited with ' + code))));
    });
  }
`;

test('the main thread and two workers each send and consume their own messages at once', async () => {
  const COUNT = 20;
  const plan = [
    { name: 'main', topic: 'JsWorkerMainTopic' },
    { name: 'w1', topic: 'JsWorkerOneTopic' },
    { name: 'w2', topic: 'JsWorkerTwoTopic' },
  ].map((p) => ({ ...p, group: uniqueGroup(p.name), nameServer: broker.nameServer, count: COUNT }));
  const result = await runChild(`${ROUND_TRIP}${RUN_WORKER}
    const plan = ${JSON.stringify(plan)};
    (async () => {
      const results = await Promise.all([roundTrip(plan[0]), runWorker(plan[1]), runWorker(plan[2])]);
      console.log(JSON.stringify(results));
    })().catch((err) => { console.error(err); process.exitCode = 1; });`, { timeoutMs: CHILD_BOUND_MS });
  assertEnded(result, 'main and two workers');
  const results = JSON.parse(result.stdout);
  results.forEach((r, i) => assert.deepEqual(r, { messages: COUNT, foreign: [] }, plan[i].name));
});

test('a worker alone uses the addon, and the process ends by itself', async () => {
  const workerData = { name: 'alone', topic: 'JsWorkerAloneTopic', group: uniqueGroup('alone'), nameServer: broker.nameServer, count: 5 };
  const result = await runChild(`${RUN_WORKER}
    runWorker(${JSON.stringify(workerData)}).then((r) => {
      // The main thread never loaded the addon.
      const loaded = Object.keys(require.cache).some((file) => file.endsWith('.node'));
      console.log(JSON.stringify({ ...r, loaded }));
    }, (err) => { console.error(err); process.exitCode = 1; });`, { timeoutMs: CHILD_BOUND_MS });
  assertEnded(result, 'worker alone');
  assert.deepEqual(JSON.parse(result.stdout), { messages: 5, foreign: [], loaded: false });
});

// The worker of the stop cases: a producer, and with `listener` a consumer that owns the topic
// and whose listener keeps the verdicts of the messages named "held-..." ('hold', and 'exit',
// whose listener then calls process.exit() for the message "exit-now" that the worker sends
// once it is ready) or never returns from the first of them ('spin'). It says 'ready' once
// two consume threads wait for those verdicts, then on 'go' makes `sends` sends without
// waiting for them (with `spinningCallbacks`, callbacks that never return) and says
// 'sending'; with `exitCode` it then calls process.exit() itself. With `maxInFlight` the sends
// beyond it wait in the producer's line.
const STOP_WORKER = `
  const { workerData, parentPort } = require('worker_threads');
  const { Producer, PushConsumer } = require(process.cwd());
  const { nameServer, topic, group, listener, sends, spinningCallbacks, exitCode, maxInFlight } = workerData;
  (async () => {
    const p = new Producer(group + '_p', null, { nameServer, sendMessageTimeout: 1000, maxInFlight });
    await p.start();
    if (listener) {
      const seen = new Set();
      const c = new PushConsumer(group, null, { nameServer, threadCount: 3 });
      c.subscribe(topic, '*');
      c.setListener((message, ack) => {
        seen.add(message.body);
        if (message.body === 'exit-now') process.exit(exitCode);
        if (!message.body.startsWith('held-')) return ack.done();
        if (listener === 'spin') {
          parentPort.postMessage('ready');
          for (;;);
        }
      });
      await c.start();
      for (let i = 0; seen.size === 0; i++) {
        await p.send(topic, 'probe-' + i);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      for (let i = 0; i < 2; i++) await p.send(topic, 'held-' + i);
      if (listener === 'spin') return;
      while (!(seen.has('held-0') && seen.has('held-1'))) await new Promise((resolve) => setTimeout(resolve, 20));
      if (listener === 'exit') {
        parentPort.postMessage('ready');
        // Long enough for the two waiting consume threads to sleep.
        setTimeout(() => p.send(topic, 'exit-now'), 100);
        return;
      }
    }
    parentPort.on('message', () => {
      const callback = spinningCallbacks ? () => { for (;;); } : () => {};
      for (let i = 0; i < sends; i++) p.send(topic, 'in-flight-' + i, {}, callback);
      parentPort.postMessage('sending');
      if (exitCode !== undefined) setTimeout(() => process.exit(exitCode), 100);
    });
    parentPort.postMessage('ready');
  })();
`;

test('a worker stopped while it consumes or sends shuts its own clients down; the main thread goes on', async () => {
  const cases = [
    { name: 'terminated while the listener holds two verdicts', listener: 'hold', sends: 0 },
    { name: 'terminated inside a listener call that never returns', listener: 'spin', sends: 0 },
    { name: 'terminated with 16 unanswered sends in flight', listener: null, sends: 16, fault: true },
    { name: 'terminated with sends waiting in line for a slot', listener: null, sends: 16, fault: true, maxInFlight: 2 },
    { name: 'terminated inside send callbacks that never return', listener: null, sends: 8, spinningCallbacks: true },
    { name: 'terminated with verdicts held and 16 sends in flight', listener: 'hold', sends: 16 },
    { name: 'process.exit() in the worker with verdicts held and unanswered sends', listener: 'hold', sends: 16, fault: true, exitCode: 3 },
    { name: 'process.exit() called by the listener while two verdicts are held', listener: 'exit', sends: 0, exitCode: 4 },
  ];
  for (const c of cases) {
    const workerData = { nameServer: broker.nameServer, topic: 'JsWorkerStopTopic', group: uniqueGroup('stop'), ...c };
    const result = await runChild(`
      const { Worker } = require('worker_threads');
      const { Producer } = require('.');
      const data = ${JSON.stringify(workerData)};
      const next = (worker) => new Promise((resolve) => worker.once('message', resolve));
      (async () => {
        const p = new Producer(data.group + '_main', null, { nameServer: data.nameServer, sendMessageTimeout: 1000 });
        await p.start();
        await p.send('JsWorkerMainTopic', 'before');
        const worker = new Worker(${JSON.stringify(STOP_WORKER)}, { eval: true, workerData: data });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        worker.on('error', (err) => console.error(err));
        await next(worker);
        if (data.fault) {
          // The test drops the next sends at the broker, then says go.
          const go = new Promise((resolve) => process.once('SIGUSR2', resolve));
          const alive = setInterval(() => {}, 1000);
          console.log('fault');
          await go;
          clearInterval(alive);
        }
        if (data.sends > 0) {
          worker.postMessage('go');
          await next(worker);
          await new Promise((resolve) => setTimeout(resolve, 200));
        }
        if (data.exitCode === undefined) await worker.terminate();
        const code = await exited;
        const { status } = await p.send('JsWorkerMainTopic', 'after');
        await p.shutdown();
        console.log(JSON.stringify({ code, status }));
      })().catch((err) => { console.error(err); process.exitCode = 1; });`, {
      timeoutMs: CHILD_BOUND_MS,
      onLine: async (line, child) => {
        if (line !== 'fault') return;
        // Only the sends in flight reach the broker.
        await broker.command(`fault-times ${c.maxInFlight ?? c.sends} broker-a:10:drop`);
        child.kill('SIGUSR2');
      },
    });
    await broker.command('fault broker-a:10:clear');
    assertEnded(result, c.name);
    const lines = result.stdout.trim().split('\n');
    assert.deepEqual(JSON.parse(lines[lines.length - 1]), { code: c.exitCode ?? 1, status: 0 }, c.name);
    if (c.listener) {
      // The main thread has no consumer: this is the worker's, shut down at its end.
      assert.match(result.logs, /DefaultMQPushConsumer shutdown/, `${c.name}: the worker's consumer was shut down`);
    }
  }
});

test('twenty workers loading the addon one after another leave no threads or descriptors behind', async () => {
  const result = await runChild(`
    const { Worker } = require('worker_threads');
    const fs = require('fs');
    const nameServer = ${JSON.stringify(broker.nameServer)};
    const group = ${JSON.stringify(uniqueGroup('repeat'))};
    const counts = () => ({
      threads: Number(/Threads:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]),
      fds: fs.readdirSync('/proc/self/fd').length,
    });
    const WORKER = \`
      const { workerData, parentPort } = require('worker_threads');
      const { Producer, PushConsumer } = require(process.cwd());
      (async () => {
        const c = new PushConsumer(workerData.group, null, { nameServer: workerData.nameServer, threadCount: 2 });
        c.subscribe('JsWorkerStopTopic', '*');
        c.setListener((message, ack) => ack.done());
        await c.start();
        const p = new Producer(workerData.group + '_p', null, { nameServer: workerData.nameServer });
        await p.start();
        await p.send('JsWorkerStopTopic', 'repeat');
        if (workerData.end) { await c.shutdown(); await p.shutdown(); }
        parentPort.postMessage('sent');
      })();\`;
    (async () => {
      const seen = [];
      for (let i = 0; i < 20; i++) {
        // Every other worker shuts its clients down and ends by itself; the others are terminated.
        const end = i % 2 === 0;
        const worker = new Worker(WORKER, { eval: true, workerData: { nameServer, group, end } });
        const exited = new Promise((resolve) => worker.once('exit', resolve));
        await new Promise((resolve) => worker.once('message', resolve));
        if (!end) await worker.terminate();
        await exited;
        seen.push(counts());
      }
      console.log(JSON.stringify(seen));
    })().catch((err) => { console.error(err); process.exitCode = 1; });`, { timeoutMs: 60000 });
  assertEnded(result, 'twenty workers');
  const seen = JSON.parse(result.stdout);
  assert.equal(seen.length, 20);
  // After the first few (lazily started host threads), nothing grows with each worker. One
  // sample may still count the threads of a worker on its way out, so the highest count of the
  // later workers is held against the highest of the earlier ones: a thread or descriptor left
  // by each worker would put the later ones ten above.
  const highest = (from, to, key) => Math.max(...seen.slice(from, to).map((s) => s[key]));
  for (const key of ['threads', 'fds']) {
    assert.ok(highest(10, 20, key) <= highest(3, 10, key) + 1, `${key} grew: ${JSON.stringify(seen)}`);
  }
});

test('the process ends cleanly while a worker still consumes and sends', async () => {
  // The worker's listener holds every verdict and its producer keeps sending.
  const WORKER = `
    const { workerData, parentPort } = require('worker_threads');
    const { Producer, PushConsumer } = require(process.cwd());
    (async () => {
      const c = new PushConsumer(workerData.group, null, { nameServer: workerData.nameServer, threadCount: 2 });
      c.subscribe('JsWorkerStopTopic', '*');
      c.setListener(() => {});
      await c.start();
      const p = new Producer(workerData.group + '_p', null, { nameServer: workerData.nameServer });
      await p.start();
      for (let i = 0; i < 4; i++) await p.send('JsWorkerStopTopic', 'held-' + i);
      setInterval(() => p.send('JsWorkerStopTopic', 'more', () => {}), 10);
      parentPort.postMessage('ready');
    })();`;
  const cases = [
    { name: 'process.exit() on the main thread', end: 'process.exit(0);' },
    { name: 'the main script ends with the worker unreferenced', end: 'worker.unref();' },
  ];
  for (const c of cases) {
    const workerData = { nameServer: broker.nameServer, group: uniqueGroup('end') };
    const result = await runChild(`
      const { Worker } = require('worker_threads');
      const { Producer } = require('.');
      (async () => {
        // The main thread has a started producer of its own.
        const p = new Producer(${JSON.stringify(workerData.group)} + '_main', null, { nameServer: ${JSON.stringify(broker.nameServer)} });
        await p.start();
        await p.send('JsWorkerMainTopic', 'main');
        const worker = new Worker(${JSON.stringify(WORKER)}, { eval: true, workerData: ${JSON.stringify(workerData)} });
        await new Promise((resolve) => worker.once('message', resolve));
        await new Promise((resolve) => setTimeout(resolve, 200));
        console.log('ending');
        ${c.end}
      })().catch((err) => { console.error(err); process.exitCode = 1; });`, { timeoutMs: CHILD_BOUND_MS });
    assertEnded(result, c.name);
    assert.equal(result.stdout, 'ending\n', c.name);
    assert.match(result.logs, /DefaultMQPushConsumer shutdown/, `${c.name}: the worker's consumer was shut down`);
  }
});
