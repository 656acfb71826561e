'use strict';
// The process around consumers: a script ends by itself once its consumers are shut down or
// were never started, a started one keeps it alive, a collected consumer is shut down without
// a crash, and process.exit() is not held up by a consume thread waiting for a verdict.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { runChild } = require('./support/child');

const TOPIC = 'JsExitTopic';

let broker;

before(async () => {
  broker = await startLocalBroker({ brokers: 1, delayScale: 0.001, topics: [{ name: TOPIC, readQueues: 1 }] });
});

after(async () => {
  if (broker) await broker.stop();
});

// Child-side helpers: a started consumer that owns TOPIC (probes sent until one arrives),
// whose listener `hold`s the messages named "held-..." without a verdict.
const PRELUDE = `
  const { Producer, PushConsumer } = require('.');
  const topic = ${JSON.stringify(TOPIC)};
  const nameServer = process.env.NAMESRV_ADDR;
  const held = [];
  async function ownedConsumer(group) {
    const seen = new Set();
    const c = new PushConsumer(group, group, { nameServer, threadCount: 2 });
    c.subscribe(topic, '*');
    c.setListener((message, ack) => {
      seen.add(message.body);
      if (message.body.startsWith('held-')) held.push(ack); else ack.done();
    });
    await c.start();
    const p = new Producer(group + '_p', group + '_p', { nameServer });
    await p.start();
    for (let i = 0; ; i++) {
      await p.send(topic, 'probe-' + i);
      await new Promise((r) => setTimeout(r, 200));
      if (seen.has('probe-' + i)) break;
    }
    c.waitFor = async (body) => { while (!seen.has(body)) await new Promise((r) => setTimeout(r, 20)); };
    return { c, p };
  }
`;

function assertCleanExit(result, name) {
  assert.equal(result.timedOut, false, `${name}: did not exit by itself: ${result.stdout}${result.stderr}`);
  assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null }, `${name}: ${result.stderr}`);
}

test('a script exits by itself once its consumers are shut down or were never started', async () => {
  const cases = [
    { name: 'created and dropped', steps: `let c = new PushConsumer('js_exit_drop', null, { nameServer }); c = null;` },
    { name: 'subscribed, listener set, never started', steps: `
        const c = new PushConsumer('js_exit_idle', null, { nameServer });
        c.subscribe(topic, '*'); c.setListener((m, ack) => ack.done());` },
    { name: 'started, consumed, shut down', steps: `
        const { c, p } = await ownedConsumer('js_exit_used');
        await p.send(topic, 'last'); await c.waitFor('last');
        await c.shutdown(); await p.shutdown();` },
    { name: 'shut down right behind its start, without waiting for it', steps: `
        const c = new PushConsumer('js_exit_racing', null, { nameServer });
        c.subscribe(topic, '*'); c.setListener((m, ack) => ack.done());
        const started = c.start(); await c.shutdown(); await started;` },
    { name: 'start refused', steps: `
        const c = new PushConsumer('DEFAULT_CONSUMER', null, { nameServer });
        c.subscribe(topic, '*');
        await c.start().then(() => { throw new Error('started'); }, () => {});` },
  ];
  const results = await Promise.all(cases.map((c) => runChild(`${PRELUDE}
    (async () => { ${c.steps}
      console.log('done');
    })().catch((err) => { console.error(err); process.exitCode = 1; });`, { env: { NAMESRV_ADDR: broker.nameServer } })));
  results.forEach((result, i) => {
    assertCleanExit(result, cases[i].name);
    assert.equal(result.stdout, 'done\n', cases[i].name);
  });
});

test('a started consumer keeps the process alive until it is shut down', async () => {
  const result = await runChild(`${PRELUDE}
    (async () => {
      const { c, p } = await ownedConsumer('js_exit_alive');
      await p.shutdown();
      setTimeout(async () => { console.log('still running'); await c.shutdown(); }, 1000);
    })();`, { env: { NAMESRV_ADDR: broker.nameServer } });
  assertCleanExit(result, 'started');
  assert.equal(result.stdout, 'still running\n');
});

test('a collected consumer is shut down without a crash', async () => {
  const cases = [
    { name: 'never started', steps: `const c = new PushConsumer('js_gc_idle', null, { nameServer }); collected.register(c, 'c');`,
      shutdownLogged: false },
    { name: 'shut down, then dropped', steps: `
        const { c, p } = await ownedConsumer('js_gc_shut'); collected.register(c, 'c');
        await c.shutdown(); await p.shutdown();`, shutdownLogged: true },
  ];
  for (const c of cases) {
    const result = await runChild(`${PRELUDE}
      const collected = new FinalizationRegistry(() => console.log('collected'));
      async function use() { ${c.steps} }
      (async () => {
        await use();
        for (let i = 0; i < 50; i++) {
          global.gc();
          await new Promise((resolve) => setImmediate(resolve));
        }
      })();`, { nodeArgs: ['--expose-gc'], env: { NAMESRV_ADDR: broker.nameServer } });
    assertCleanExit(result, c.name);
    assert.equal(result.stdout, 'collected\n', c.name);
    assert.equal(result.logs.includes('DefaultMQPushConsumer shutdown'), c.shutdownLogged, c.name);
  }
});

test('process.exit() called by a listener ends the process while other messages wait for their verdicts', async () => {
  const result = await runChild(`${PRELUDE}
    (async () => {
      const { c, p } = await ownedConsumer('js_exit_in_listener');
      c.setListener((message, ack) => {
        if (message.body.startsWith('held-')) held.push(ack);
        else if (message.body === 'exit') { console.log('holding ' + held.length); process.exit(0); }
        else ack.done();
      });
      await p.send(topic, 'held-1');
      while (held.length < 1) await new Promise((r) => setTimeout(r, 20));
      // Long enough for the waiting consume thread to sleep.
      await new Promise((r) => setTimeout(r, 100));
      await p.send(topic, 'exit');
    })();`, { env: { NAMESRV_ADDR: broker.nameServer }, timeoutMs: 20000 });
  assertCleanExit(result, 'process.exit in a listener');
  assert.equal(result.stdout, 'holding 1\n');
});

test('process.exit() ends the process while a listener holds messages without a verdict', async () => {
  const result = await runChild(`${PRELUDE}
    (async () => {
      const { c, p } = await ownedConsumer('js_exit_holding');
      // One after the other: pulled together, the two would be one batch, whose second message
      // waits behind the first one's verdict.
      await p.send(topic, 'held-1'); await c.waitFor('held-1');
      await p.send(topic, 'held-2'); await c.waitFor('held-2');
      console.log('holding ' + held.length);
      process.exit(0);
    })();`, { env: { NAMESRV_ADDR: broker.nameServer }, timeoutMs: 20000 });
  assertCleanExit(result, 'process.exit');
  assert.equal(result.stdout, 'holding 2\n');
});
