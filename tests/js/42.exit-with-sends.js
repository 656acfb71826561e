'use strict';
// process.exit() with work in flight: the exit hook shuts live producers and consumers down
// (which ends every send in flight, without calling back) before the library goes away, so the
// process ends with its exit code, without a crash, whether the sends are answered, unanswered
// or waiting in line for a slot (maxInFlight), and while a listener holds messages without a
// verdict.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { runChild } = require('./support/child');

const TOPIC = 'JsExitSendsTopic';
// Output that a crash, an abort or a sanitizer leaves on standard error.
const CRASH = /Sanitizer|Assertion|abort|terminate called|Segmentation|FATAL ERROR|core dumped/i;

let broker;

before(async () => {
  broker = await startLocalBroker({ brokers: 1, delayScale: 0.001, topics: [{ name: TOPIC, readQueues: 1 }] });
});

after(async () => {
  if (broker) await broker.stop();
});

const PRELUDE = `
  const { Producer, PushConsumer } = require('.');
  const topic = ${JSON.stringify(TOPIC)};
  const nameServer = process.env.NAMESRV_ADDR;
  async function startedProducer(group, options = {}) {
    // A send that the exit did not end would hold it until its time-out: keep that short.
    const p = new Producer(group, null, { nameServer, sendMessageTimeout: 1000, ...options });
    await p.start();
    await p.send(topic, 'warm-up');
    return p;
  }
  const sendMany = (p, n, prefix) => { for (let i = 0; i < n; i++) p.send(topic, prefix + i, {}, () => {}); };
`;

function assertCleanExit(result, name) {
  assert.equal(result.timedOut, false, `${name}: did not end: ${result.stdout}${result.stderr}`);
  assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null }, `${name}: ${result.stderr}`);
  assert.doesNotMatch(result.stderr, CRASH, name);
}

test('process.exit() with 16 sends in flight ends the process cleanly', async () => {
  const cases = [
    { name: 'answered sends', fault: null, steps: `sendMany(p, 16, 'fast-');` },
    { name: 'unanswered sends', fault: 'drop', steps: `sendMany(p, 16, 'stuck-'); await new Promise((r) => setTimeout(r, 100));` },
    { name: 'many unanswered sends', fault: 'drop', steps: `sendMany(p, 48, 'many-'); await new Promise((r) => setTimeout(r, 100));` },
    { name: 'sends waiting in line', fault: 'drop', options: { maxInFlight: 4 }, steps: `sendMany(p, 16, 'queued-'); await new Promise((r) => setTimeout(r, 100));` },
    { name: 'a send and a shutdown in flight', fault: 'drop', steps: `sendMany(p, 16, 'late-'); p.shutdown(() => {});` },
  ];
  for (const c of cases) {
    const result = await runChild(`${PRELUDE}
      (async () => {
        const p = await startedProducer('js_exit_sends', ${JSON.stringify(c.options || {})});
        // Listening before saying so; a signal listener alone does not keep the loop alive.
        const alive = setInterval(() => {}, 1000);
        const go = new Promise((resolve) => process.once('SIGUSR2', resolve));
        console.log('ready');
        await go;
        clearInterval(alive);
        ${c.steps}
        process.exit(0);
      })().catch((err) => { console.error(err); process.exit(1); });`, {
      env: { NAMESRV_ADDR: broker.nameServer },
      onLine: async (line, child) => {
        if (line !== 'ready') return;
        if (c.fault) await broker.command(`fault broker-a:10:${c.fault}`);
        child.kill('SIGUSR2');
      },
    });
    await broker.command('fault broker-a:10:clear');
    assertCleanExit(result, c.name);
    assert.equal(result.stdout, 'ready\n', c.name);
    assert.match(result.logs, /DefaultMQProducer shutdown/, `${c.name}: the producer was shut down at exit`);
  }
});

test('process.exit() while a listener holds messages and sends are in flight ends cleanly', async () => {
  const result = await runChild(`${PRELUDE}
    (async () => {
      const held = [];
      const c = new PushConsumer('js_exit_held', null, { nameServer, threadCount: 2 });
      c.subscribe(topic, '*');
      c.setListener((message, ack) => held.push(ack));
      await c.start();
      const p = await startedProducer('js_exit_held_p');
      while (held.length === 0) {
        await p.send(topic, 'probe');
        await new Promise((r) => setTimeout(r, 100));
      }
      sendMany(p, 16, 'inflight-');
      console.log('holding');
      process.exit(0);
    })().catch((err) => { console.error(err); process.exit(1); });`, { env: { NAMESRV_ADDR: broker.nameServer } });
  assertCleanExit(result, 'held');
  assert.equal(result.stdout, 'holding\n');
  assert.match(result.logs, /DefaultMQPushConsumer shutdown/);
  assert.match(result.logs, /DefaultMQProducer shutdown/);
});
