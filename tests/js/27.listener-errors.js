'use strict';
// What becomes of a delivery whose listener fails or stays silent: a listener that throws (the
// process ends promptly when nothing handles the exception, and goes on when something does),
// an async listener's promise, the consumeTimeout watchdog, a shutdown with verdicts still owed,
// and SIGTERM or SIGINT while a listener holds a message. Failures in the background are 'error'
// events of the consumer, or process warnings when it has no 'error' listener.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { Recorder, warmUp, sleep } = require('./support/consumer');
const { runChild } = require('./support/child');
const { Producer, PushConsumer } = require('../..');

const TOPICS = {
  exit: 'JsErrExitTopic',
  handled: 'JsErrHandledTopic',
  async: 'JsErrAsyncTopic',
  warning: 'JsErrWarningTopic',
  timeout: 'JsErrTimeoutTopic',
  shutdown: 'JsErrShutdownTopic',
  signal: 'JsErrSignalTopic',
};
// A process that hangs is killed after this and reported as not having exited by itself.
const EXIT_BOUND_MS = 15000;
// Long enough for a message sent back (delay scale 0.001) to have come again.
const QUIET_MS = 1500;

let broker;
let producer;

before(async () => {
  broker = await startLocalBroker({
    brokers: 1,
    delayScale: 0.001,
    topics: Object.values(TOPICS).map((name) => ({ name, readQueues: name === TOPICS.exit ? 8 : 1, writeQueues: name === TOPICS.exit ? 8 : 1 })),
  });
  producer = new Producer(`js_err_producer_${process.pid}`, null, { nameServer: broker.nameServer });
  await producer.start();
});

after(async () => {
  if (producer) await producer.shutdown().catch(() => {});
  if (broker) await broker.stop();
});

const countOf = (recorder, body) => recorder.bodies().filter((b) => b === body).length;
const deliveriesOf = (recorder, body) => recorder.deliveries.filter((d) => d.message.body === body);

// A started consumer of `topic` that owns its queue, answering through `recorder`.
async function ownedConsumer(group, topic, recorder, options = {}) {
  const consumer = new PushConsumer(group, group, { nameServer: broker.nameServer, ...options });
  consumer.subscribe(topic, '*');
  consumer.setListener(recorder.listener);
  await consumer.start();
  await warmUp(producer, topic, recorder);
  return consumer;
}

// Child-side helpers: `ownedConsumer(group, listener, options)` starts a consumer of TOPIC that
// owns every queue (probes sent until one arrives) and hands the listener every message but the
// probes; `waitFor(body)` resolves once that body was delivered.
const PRELUDE = `
  const { Producer, PushConsumer } = require('.');
  const topic = process.env.TOPIC;
  const nameServer = process.env.NAMESRV_ADDR;
  const seen = [];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const waitFor = async (body) => { while (!seen.includes(body)) await sleep(20); };
  async function ownedConsumer(group, listener, options = {}) {
    const c = new PushConsumer(group, group, { nameServer, threadCount: 8, ...options });
    c.subscribe(topic, '*');
    c.setListener((message, ack) => {
      seen.push(message.body);
      if (message.body.startsWith('probe-')) return ack.done();
      return listener(message, ack);
    });
    await c.start();
    const p = new Producer(group + '_p', group + '_p', { nameServer });
    await p.start();
    for (let i = 0; ; i++) {
      await p.send(topic, 'probe-' + i);
      await sleep(200);
      if (seen.includes('probe-' + i)) break;
    }
    return { c, p };
  }
`;

function child(topic, steps, options = {}) {
  return runChild(`${PRELUDE}\n${steps}`, {
    timeoutMs: EXIT_BOUND_MS,
    ...options,
    env: { NAMESRV_ADDR: broker.nameServer, TOPIC: topic, ...options.env },
  });
}

test('Producer and PushConsumer are EventEmitters, made with or without new', () => {
  const made = [
    new Producer('js_err_ee_p', null, {}),
    Producer('js_err_ee_p2', null, {}),
    new PushConsumer('js_err_ee_c', null, {}),
    PushConsumer('js_err_ee_c2', null, {}),
  ];
  for (const emitter of made) {
    assert.ok(emitter instanceof EventEmitter);
    const seen = [];
    const listener = (value) => seen.push(value);
    emitter.on('x', listener);
    emitter.once('y', listener);
    assert.equal(emitter.emit('x', 1), true);
    emitter.emit('y', 2);
    emitter.emit('y', 3);
    emitter.off('x', listener);
    assert.equal(emitter.emit('x', 4), false);
    assert.deepEqual(seen, [1, 2]);
  }
  assert.ok(made[0] instanceof Producer && made[3] instanceof PushConsumer);
  // A subclass is an emitter of its own class too.
  class Named extends PushConsumer {}
  assert.ok(new Named('js_err_ee_sub', null, {}) instanceof EventEmitter);
});

test('a listener that throws: the process exits with code 1 when nothing handles it, and every owed verdict is answered', async () => {
  const group = `js_err_exit_${process.pid}`;
  // Three messages held without a verdict, each on a consume thread of its own; then "boom",
  // whose listener keeps the event loop busy for a while before it throws, so that the messages
  // sent with it wait for JavaScript in the delivery queue when the process ends.
  const result = await child(TOPICS.exit, `
    (async () => {
      const held = [];
      const { p } = await ownedConsumer(${JSON.stringify(group)}, (message, ack) => {
        if (message.body !== 'boom') return void held.push(ack);
        const until = Date.now() + 1000;
        while (Date.now() < until);
        throw new Error('boom from the listener');
      });
      for (const body of ['held-1', 'held-2', 'held-3']) { await p.send(topic, body); await waitFor(body); }
      console.log('holding ' + held.length);
      p.send(topic, 'boom'); p.send(topic, 'late-1'); p.send(topic, 'late-2');
    })();`);
  assert.equal(result.timedOut, false, `did not exit by itself: ${result.stdout}${result.stderr}`);
  assert.deepEqual({ code: result.code, signal: result.signal }, { code: 1, signal: null }, result.stderr);
  assert.equal(result.stdout, 'holding 3\n');
  assert.match(result.stderr, /Error: boom from the listener/);

  // None of them was taken as consumed: the group gets every one again.
  const recorder = new Recorder();
  const consumer = new PushConsumer(group, `${group}_again`, { nameServer: broker.nameServer });
  consumer.subscribe(TOPICS.exit, '*');
  consumer.setListener(recorder.listener);
  await consumer.start();
  try {
    const expected = ['held-1', 'held-2', 'held-3', 'boom', 'late-1', 'late-2'];
    await recorder.until((r) => expected.every((body) => r.bodies().includes(body)), `every message again: ${expected}`);
  } finally {
    await consumer.shutdown();
  }
});

test('a listener that throws, with an uncaughtException handler: the message counts as not consumed and delivery goes on', async () => {
  const result = await child(TOPICS.handled, `
    process.on('uncaughtException', (err) => console.log('caught ' + err.message));
    (async () => {
      const consumed = [];
      const { c, p } = await ownedConsumer('js_err_handled_${process.pid}', (message, ack) => {
        if (message.body === 'boom' && message.reconsumeTimes === 0) throw new Error('boom');
        console.log('consumed ' + message.body + ' ' + message.reconsumeTimes);
        consumed.push(message.body);
        ack.done();
      });
      await p.send(topic, 'boom');
      await waitFor('boom');
      await p.send(topic, 'after');
      while (!(consumed.includes('boom') && consumed.includes('after'))) await sleep(20);
      await c.shutdown(); await p.shutdown();
    })();`);
  assert.equal(result.timedOut, false, `did not exit by itself: ${result.stdout}${result.stderr}`);
  assert.equal(result.code, 0, result.stderr);
  const lines = result.stdout.trim().split('\n');
  assert.equal(lines[0], 'caught boom');
  assert.ok(lines.includes('consumed after 0'), result.stdout);
  assert.ok(lines.some((line) => /^consumed boom [1-9]/.test(line)), result.stdout);
});

test("an async listener: fulfilment consumes, rejection does not and is an 'error' event naming the message", async () => {
  // body -> the listener's answer on the first delivery (later deliveries are consumed at
  // once), and whether the message comes again.
  const cases = {
    'fulfils': { answer: async () => { await sleep(10); }, again: false },
    'rejects': { answer: async () => { await sleep(10); throw new TypeError('rejected on purpose'); }, again: true },
    'done, then rejects': { answer: async (m, ack) => { ack.done(); throw new Error('after done'); }, again: false },
    'done(false), then fulfils': { answer: async (m, ack) => { ack.done(false); }, again: true },
    'a thenable that fulfils': { answer: () => ({ then(resolve) { setTimeout(resolve, 10); } }), again: false },
    'a thenable whose then throws': { answer: () => ({ then() { throw new Error('then threw'); } }), again: true },
    // A listener that returns an object that is not a thenable (here a timer) still answers through done.
    'a timer, then done(false)': { answer: (m, ack) => setTimeout(() => ack.done(false), 20), again: true },
  };
  const errors = [];
  const recorder = new Recorder((message, ack) => {
    const c = cases[message.body];
    if (!c || deliveriesOf(recorder, message.body).length > 1) return ack.done();
    return c.answer(message, ack);
  });
  const consumer = await ownedConsumer(`js_err_async_${process.pid}`, TOPICS.async, recorder, { threadCount: 2 });
  consumer.on('error', (err) => errors.push(err));
  try {
    for (const body of Object.keys(cases)) {
      await producer.send(TOPICS.async, body);
      await recorder.untilBody(body);
    }
    await recorder.until((r) => Object.entries(cases).every(([body, c]) => countOf(r, body) >= (c.again ? 2 : 1)), 'every redelivery');
    await sleep(QUIET_MS);
    for (const [body, c] of Object.entries(cases)) {
      const seen = deliveriesOf(recorder, body);
      assert.equal(seen.length, c.again ? 2 : 1, body);
      if (c.again) assert.ok(seen[1].message.reconsumeTimes > 0, `${body}: reconsumeTimes ${seen[1].message.reconsumeTimes}`);
    }

    const errorOf = (body) => errors.filter((e) => e.msgId === deliveriesOf(recorder, body)[0].message.msgId);
    const rejected = errorOf('rejects');
    assert.equal(rejected.length, 1);
    const first = deliveriesOf(recorder, 'rejects')[0].message;
    assert.equal(rejected[0].code, 'ERR_LISTENER_REJECTED');
    assert.deepEqual([rejected[0].topic, rejected[0].queueId, rejected[0].queueOffset], [first.topic, first.queueId, first.queueOffset]);
    assert.ok(rejected[0].cause instanceof TypeError && rejected[0].cause.message === 'rejected on purpose');
    assert.match(rejected[0].message, new RegExp(`message ${first.msgId} .*topic ${TOPICS.async}.* not consumed: .*rejected on purpose`));
    // A rejection after done() is still reported, as one that came after the verdict.
    assert.match(errorOf('done, then rejects')[0].message, /rejected after its verdict: Error: after done/);
    assert.match(errorOf('a thenable whose then throws')[0].message, /not consumed: .*then threw/);
    assert.deepEqual(errorOf('fulfils'), []);
    assert.equal(errors.length, 3, errors.map((e) => e.message).join('\n'));
  } finally {
    await consumer.shutdown();
  }
});

test("a rejection without an 'error' listener is a process warning, and the message comes back", async () => {
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning);
  process.on('warning', onWarning);
  const recorder = new Recorder(async (message) => {
    if (message.body === 'rejects' && message.reconsumeTimes === 0) throw new Error('no listener for this');
  });
  const consumer = await ownedConsumer(`js_err_warning_${process.pid}`, TOPICS.warning, recorder);
  try {
    await producer.send(TOPICS.warning, 'rejects');
    await recorder.until((r) => countOf(r, 'rejects') >= 2, 'the redelivery');
    assert.ok(deliveriesOf(recorder, 'rejects')[1].message.reconsumeTimes > 0);
    await recorder.until(() => warnings.some((w) => w.code === 'ERR_LISTENER_REJECTED'), 'the warning');
    const warning = warnings.find((w) => w.code === 'ERR_LISTENER_REJECTED');
    assert.equal(warning.msgId, deliveriesOf(recorder, 'rejects')[0].message.msgId);
    assert.match(warning.message, /not consumed: .*no listener for this/);
  } finally {
    process.removeListener('warning', onWarning);
    await consumer.shutdown();
  }
});

test('consumeTimeout: a delivery without a verdict in time comes back, a late done does nothing, and the error names it', async () => {
  const TIMEOUT_MS = 1000;
  const errors = [];
  let late;
  let staleDone = null;
  const recorder = new Recorder((message, ack) => {
    if (message.body === 'held' && message.reconsumeTimes === 0) {
      late = ack;
      return;
    }
    // The answered first delivery's ack, used while the redelivery is owed (which may sit where
    // the first one sat): it must not answer the redelivery, which is then consumed once.
    if (message.body === 'held') {
      staleDone = late.done(false);
      return void setTimeout(() => ack.done(), 50);
    }
    // Answered well within the time-out: no error, no redelivery.
    if (message.body === 'slow') return void setTimeout(() => ack.done(), 50);
    ack.done();
  });
  const consumer = await ownedConsumer(`js_err_timeout_${process.pid}`, TOPICS.timeout, recorder, {
    consumeTimeout: TIMEOUT_MS,
    threadCount: 2,
  });
  consumer.on('error', (err) => errors.push({ err, at: Date.now() }));
  try {
    await producer.send(TOPICS.timeout, 'slow');
    await recorder.untilBody('slow');
    await producer.send(TOPICS.timeout, 'held');
    await recorder.until((r) => countOf(r, 'held') >= 2, 'the redelivery of held');
    const [first, again] = deliveriesOf(recorder, 'held');
    assert.ok(again.message.reconsumeTimes > 0);
    assert.equal(errors.length, 1, errors.map((e) => e.err.message).join('\n'));
    const { err, at } = errors[0];
    assert.equal(err.code, 'ERR_CONSUME_TIMEOUT');
    assert.deepEqual(
      [err.topic, err.msgId, err.queueId, err.queueOffset],
      [TOPICS.timeout, first.message.msgId, first.message.queueId, first.message.queueOffset],
    );
    assert.match(err.message, new RegExp(`message ${first.message.msgId} \\(topic ${TOPICS.timeout}, queue \\d+, offset \\d+\\) not consumed: no verdict within the consumeTimeout of 1000 ms`));
    // Not before its time (the loop's clock lags a little behind Date.now()).
    assert.ok(at - first.at >= TIMEOUT_MS - 100, `answered after ${at - first.at} ms`);
    // The consume thread has long returned: the first ack's done is a no-op now, and the
    // redelivery stays consumed.
    assert.equal(late.done(false), undefined);
    assert.equal(staleDone, undefined);
    await sleep(QUIET_MS);
    assert.equal(countOf(recorder, 'held'), 2);
    assert.equal(countOf(recorder, 'slow'), 1);
    assert.equal(errors.length, 1);
  } finally {
    await consumer.shutdown();
  }
});

test('shutdown() with a listener that never calls done finishes: owed verdicts are waited for, then answered', async () => {
  const group = `js_err_shutdown_${process.pid}`;
  const errors = [];
  const held = new Map();
  const recorder = new Recorder((message, ack) => {
    if (message.body.startsWith('held-')) return void held.set(message.body, ack);
    ack.done();
  });
  const consumer = await ownedConsumer(group, TOPICS.shutdown, recorder, { threadCount: 4 });
  consumer.on('error', (err) => errors.push(err));
  // Two messages of one queue are one batch while the first waits: send each after the one before was delivered.
  for (const body of ['held-1', 'held-2']) {
    await producer.send(TOPICS.shutdown, body);
    await recorder.untilBody(body);
  }
  // held-1 gets its verdict while the shutdown waits; held-2 never does.
  const shutdown = consumer.shutdown();
  setTimeout(() => held.get('held-1').done(), 500);
  let finished = false;
  await Promise.race([shutdown.then(() => (finished = true)), sleep(30000)]);
  assert.ok(finished, 'shutdown did not finish');
  assert.deepEqual(errors.map((e) => [e.code, e.msgId]), [['ERR_CONSUME_TIMEOUT', deliveriesOf(recorder, 'held-2')[0].message.msgId]]);
  assert.match(errors[0].message, /no verdict within 10000 ms of shutdown\(\)/);

  // The group gets held-2 again, and only it.
  const again = new Recorder();
  const next = await ownedConsumer(group, TOPICS.shutdown, again);
  try {
    await again.untilBody('held-2');
    await sleep(QUIET_MS);
    assert.equal(countOf(again, 'held-1'), 0);
  } finally {
    await next.shutdown();
  }
});

test('SIGTERM and SIGINT end a process whose listener never calls done', async () => {
  const cases = [
    { name: 'SIGTERM, no handler', signal: 'SIGTERM', handler: '', exit: { code: null, signal: 'SIGTERM' } },
    { name: 'SIGINT, no handler', signal: 'SIGINT', handler: '', exit: { code: null, signal: 'SIGINT' } },
    {
      name: 'SIGTERM, a handler that shuts the clients down',
      signal: 'SIGTERM',
      handler: `process.once('SIGTERM', async () => { await c.shutdown(); await p.shutdown(); console.log('shut down'); });`,
      exit: { code: 0, signal: null },
      stdout: 'holding\nshut down\n',
    },
  ];
  for (const [i, c] of cases.entries()) {
    const result = await child(TOPICS.signal, `
      (async () => {
        const held = [];
        const { c, p } = await ownedConsumer('js_err_signal_${i}_${process.pid}', (message, ack) => void held.push(ack));
        ${c.handler}
        await p.send(topic, 'held-${i}');
        await waitFor('held-${i}');
        console.log('holding');
      })();`, {
      timeoutMs: 30000,
      onLine: (line, proc) => {
        if (line === 'holding') proc.kill(c.signal);
      },
    });
    assert.equal(result.timedOut, false, `${c.name}: did not end: ${result.stdout}${result.stderr}`);
    assert.deepEqual({ code: result.code, signal: result.signal }, c.exit, `${c.name}: ${result.stderr}`);
    assert.equal(result.stdout, c.stdout ?? 'holding\n', c.name);
  }
});
