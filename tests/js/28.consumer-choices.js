'use strict';
// What a consumer can choose, against the local broker: where a new group begins
// (consumeFromWhere, consumeTimestamp), the message model (broadcasting: every consumer gets
// every message, offsets in a local file), pause() and resume(), and for await iteration.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

const { useTempHome } = require('./support/home');

const HOME = useTempHome();
const { startSession, stopSession } = require('./support/session');
const { Recorder, warmUp, sleep, WAIT_MS } = require('./support/consumer');
const { PushConsumer } = require('../..');

// One topic per test, one queue each; the delay scale brings a message sent back within ms.
const TOPICS = ['JsFirstTopic', 'JsTimestampTopic', 'JsBroadcastTopic', 'JsPauseTopic', 'JsPauseEarlyTopic',
  'JsIterateTopic', 'JsIterateThrowTopic', 'JsIterateShutdownTopic', 'JsIterateRulesTopic', 'JsIterateInsideTopic',
  'JsBroadcastAgainTopic'];
// Long enough for an unwanted delivery to have shown up.
const QUIET_MS = 1500;

let broker;
let producer;
let sequence = 0;
const live = [];

const uniqueGroup = (name) => `js_${name}_${process.pid}_${++sequence}`;

function consumer(group, options = {}, instance = `js_instance_${++sequence}`) {
  const c = new PushConsumer(group, instance, { nameServer: broker.nameServer, ...options });
  live.push(c);
  return c;
}

// Resolves with the first `n` results of the iterator's next(), or rejects after `ms`.
function withTimeout(promise, what, ms = WAIT_MS) {
  let timer;
  return Promise.race([
    promise,
    new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

before(async () => {
  ({ broker, producer } = await startSession(TOPICS, uniqueGroup('producer')));
});

after(() => stopSession({ broker, producer, live }));

describe('options', () => {
  test('bad choices throw at construction', () => {
    const cases = [
      { options: { consumeFromWhere: 'oldest' }, error: TypeError, text: /consumeFromWhere must be one of 'last', 'first', 'timestamp'/ },
      { options: { consumeFromWhere: 4 }, error: TypeError, text: /consumeFromWhere/ },
      { options: { consumeFromWhere: null }, error: TypeError, text: /consumeFromWhere/ },
      { options: { consumeFromWhere: 'timestamp' }, error: TypeError, text: /needs a consumeTimestamp/ },
      { options: { consumeFromWhere: 'timestamp', consumeTimestamp: '1700000000000' }, error: TypeError, text: /consumeTimestamp/ },
      { options: { consumeFromWhere: 'timestamp', consumeTimestamp: 1.5 }, error: TypeError, text: /integer/ },
      { options: { consumeFromWhere: 'timestamp', consumeTimestamp: NaN }, error: TypeError, text: /integer/ },
      { options: { consumeFromWhere: 'timestamp', consumeTimestamp: -1 }, error: RangeError, text: /from 0 to/ },
      { options: { consumeFromWhere: 'timestamp', consumeTimestamp: 2 ** 53 }, error: RangeError, text: /from 0 to/ },
      { options: { consumeFromWhere: 'timestamp', consumeTimestamp: new Date('no date') }, error: RangeError, text: /invalid Date/ },
      { options: { consumeTimestamp: Date.now() }, error: TypeError, text: /only read with consumeFromWhere 'timestamp'/ },
      { options: { consumeFromWhere: 'first', consumeTimestamp: Date.now() }, error: TypeError, text: /only read with/ },
      { options: { messageModel: 'cluster' }, error: TypeError, text: /messageModel must be one of 'clustering', 'broadcasting'/ },
      { options: { messageModel: 1 }, error: TypeError, text: /messageModel/ },
    ];
    for (const c of cases) {
      assert.throws(() => new PushConsumer(uniqueGroup('bad'), null, c.options), (err) =>
        err instanceof c.error && c.text.test(err.message) && err.code === undefined, JSON.stringify(c.options));
    }
    const good = [
      {}, { consumeFromWhere: 'last' }, { consumeFromWhere: 'first' }, { messageModel: 'clustering' },
      { messageModel: 'broadcasting', consumeFromWhere: 'first' },
      { consumeFromWhere: 'timestamp', consumeTimestamp: 0 },
      { consumeFromWhere: 'timestamp', consumeTimestamp: new Date() },
      { consumeFromWhere: 'timestamp', consumeTimestamp: Date.now() },
    ];
    for (const options of good) {
      assert.ok(new PushConsumer(uniqueGroup('good'), null, options) instanceof PushConsumer, JSON.stringify(options));
    }
  });
});

describe('where a new group begins', () => {
  test("'first' receives what was sent before the start; the default 'last' does not", async () => {
    const topic = TOPICS[0];
    const sent = [];
    for (let i = 0; i < 3; i++) sent.push((await producer.send(topic, `early-${i}`)).msgId);

    const first = new Recorder();
    const c = consumer(uniqueGroup('first'), { consumeFromWhere: 'first' });
    c.subscribe(topic, '*');
    c.setListener(first.listener);
    await c.start();
    await first.until((r) => sent.every((id) => r.deliveries.some((d) => d.message.msgId === id)), 'the early messages');
    assert.deepEqual(first.bodies().slice(0, 3), ['early-0', 'early-1', 'early-2'], 'in queue order');

    const last = new Recorder();
    const d = consumer(uniqueGroup('last'));
    d.subscribe(topic, '*');
    d.setListener(last.listener);
    await d.start();
    await warmUp(producer, topic, last);
    assert.ok(!last.bodies().some((b) => b.startsWith('early-')), `delivered: ${last.bodies()}`);
  });

  test("'timestamp' begins at the first message stored at or after consumeTimestamp", async () => {
    const topic = TOPICS[1];
    await producer.send(topic, 'before');
    await sleep(30);
    const at = new Date();
    await sleep(30);
    await producer.send(topic, 'at-1');
    await producer.send(topic, 'at-2');

    for (const timestamp of [at, at.getTime()]) {
      const rec = new Recorder();
      const c = consumer(uniqueGroup('timestamp'), { consumeFromWhere: 'timestamp', consumeTimestamp: timestamp });
      c.subscribe(topic, '*');
      c.setListener(rec.listener);
      await c.start();
      await rec.until((r) => r.bodies().includes('at-2'), 'the messages after the time');
      assert.deepEqual(rec.bodies().slice(0, 2), ['at-1', 'at-2'], typeof timestamp);
      assert.ok(!rec.bodies().includes('before'), typeof timestamp);
      await c.shutdown();
    }
  });
});

describe('broadcasting', () => {
  test('every consumer of the group gets every message, and a restart resumes from the local offsets file', async () => {
    const topic = TOPICS[2];
    const group = uniqueGroup('broadcast');
    const start = async (instance, rec) => {
      const c = consumer(group, { messageModel: 'broadcasting', consumeFromWhere: 'first' }, instance);
      c.subscribe(topic, '*');
      c.setListener(rec.listener);
      await c.start();
      return c;
    };
    const a = new Recorder();
    const b = new Recorder();
    const ca = await start(`js_bc_a_${process.pid}`, a);
    await start(`js_bc_b_${process.pid}`, b);
    const bodies = Array.from({ length: 10 }, (_, i) => `all-${i}`);
    for (const body of bodies) await producer.send(topic, body);
    for (const rec of [a, b]) await rec.until((r) => bodies.every((x) => r.bodies().includes(x)), 'every message');
    // Each exactly once; sends go to the queues in turn, so the order across queues is free.
    assert.deepEqual([...a.bodies()].sort(), bodies);
    assert.deepEqual([...b.bodies()].sort(), bodies);

    // The offsets are kept under HOME, one file per instance name and group.
    await ca.shutdown();
    const file = path.join(HOME, '.ostrevia_offsets', `127.0.0.1@js_bc_a_${process.pid}`, group, 'offsets.Json');
    assert.ok(fs.existsSync(file), file);
    for (const body of ['while-down-0', 'while-down-1']) await producer.send(topic, body);
    const again = new Recorder();
    await start(`js_bc_a_${process.pid}`, again);
    await again.until((r) => r.bodies().includes('while-down-1'), 'what was sent while it was down');
    await sleep(QUIET_MS);
    // The stored offsets win over 'first': nothing it consumed before comes again.
    assert.deepEqual([...again.bodies()].sort(), ['while-down-0', 'while-down-1']);
    await b.until((r) => r.bodies().includes('while-down-1'), 'the other consumer');
  });
});

test('broadcasting: a message not consumed is delivered again by the consumer itself', async () => {
  const topic = TOPICS[10];
  const rec = new Recorder((message, ack) => ack.done(message.reconsumeTimes > 0));
  const c = consumer(uniqueGroup('broadcast_again'), { messageModel: 'broadcasting', consumeFromWhere: 'first' });
  c.subscribe(topic, '*');
  c.setListener(rec.listener);
  await c.start();
  await producer.send(topic, 'refused once');
  await rec.untilCount(2);
  await sleep(QUIET_MS);
  assert.deepEqual(rec.deliveries.map((d) => [d.message.body, d.message.reconsumeTimes]),
    [['refused once', 0], ['refused once', 1]]);
});

describe('pause and resume', () => {
  test('a paused consumer receives nothing; resume delivers what came meanwhile, each once', async () => {
    const topic = TOPICS[3];
    const rec = new Recorder();
    const c = consumer(uniqueGroup('pause'));
    c.subscribe(topic, '*');
    c.setListener(rec.listener);
    await c.start();
    await warmUp(producer, topic, rec);

    assert.equal(c.pause(), undefined);
    assert.equal(c.pause(), undefined);
    const before = rec.deliveries.length;
    const bodies = Array.from({ length: 5 }, (_, i) => `paused-${i}`);
    for (const body of bodies) await producer.send(topic, body);
    await sleep(QUIET_MS);
    assert.equal(rec.deliveries.length, before, `delivered while paused: ${rec.bodies().slice(before)}`);

    assert.equal(c.resume(), undefined);
    assert.equal(c.resume(), undefined);
    await rec.until((r) => bodies.every((b) => r.bodies().includes(b)), 'the messages sent while paused');
    await sleep(QUIET_MS);
    assert.deepEqual(rec.bodies().slice(before), bodies);
  });

  test('a consumer paused before its start starts paused', async () => {
    const topic = TOPICS[4];
    const rec = new Recorder();
    const c = consumer(uniqueGroup('early_pause'), { consumeFromWhere: 'first' });
    c.subscribe(topic, '*');
    c.setListener(rec.listener);
    c.pause();
    await c.start();
    await producer.send(topic, 'waiting');
    await sleep(QUIET_MS);
    assert.deepEqual(rec.bodies(), []);
    c.resume();
    await rec.untilBody('waiting');
  });
});

describe('for await', () => {
  // A consumer of a topic of its own from its first message: no warm-up needed.
  async function iterated(topic, options = {}) {
    const c = consumer(uniqueGroup('iterate'), { consumeFromWhere: 'first', ...options });
    c.subscribe(topic, '*');
    await c.start();
    return c;
  }

  test('yields messages one at a time; a message the loop broke at comes back, the ones before it do not', async () => {
    const topic = TOPICS[5];
    const c = await iterated(topic);
    await producer.send(topic, 'one');
    const seen = [];
    await withTimeout((async () => {
      for await (const message of c) {
        seen.push(message.body);
        // Each message comes in a pull (a batch) of its own: the next one is sent only now.
        if (message.body === 'one') await producer.send(topic, 'two');
        if (message.body === 'two') break;
      }
    })(), 'the first loop');
    assert.deepEqual(seen, ['one', 'two']);

    // The loop's end paused the consumer: what is sent now waits for the next loop, unspun.
    await producer.send(topic, 'three');
    await sleep(QUIET_MS);
    const again = [];
    await withTimeout((async () => {
      for await (const message of c) {
        again.push({ body: message.body, reconsumeTimes: message.reconsumeTimes });
        if (again.some((m) => m.body === 'two') && again.some((m) => m.body === 'three')) break;
      }
    })(), 'the second loop');
    const two = again.find((m) => m.body === 'two');
    const three = again.find((m) => m.body === 'three');
    assert.ok(two.reconsumeTimes > 0, 'not consumed: delivered again');
    assert.equal(three.reconsumeTimes, 0, 'waited for the loop, never delivered to the ended one');
    assert.ok(!again.some((m) => m.body === 'one'), 'consumed when the loop asked for the next');
  });

  test('a message whose loop body threw is not consumed', async () => {
    const topic = TOPICS[6];
    const c = await iterated(topic);
    await producer.send(topic, 'fails');
    await assert.rejects(withTimeout((async () => {
      for await (const message of c) {
        throw new Error(`cannot handle ${message.body}`);
      }
    })(), 'the throwing loop'), /cannot handle fails/);
    let redelivered;
    await withTimeout((async () => {
      for await (const message of c) {
        redelivered = message;
        break;
      }
    })(), 'the redelivery');
    assert.equal(redelivered.body, 'fails');
    assert.ok(redelivered.reconsumeTimes > 0);
  });

  test('shutdown() ends a loop waiting for its next message normally, and a shut-down consumer ends a new loop at once', async () => {
    const topic = TOPICS[7];
    const c = await iterated(topic);
    await producer.send(topic, 'only');
    const seen = [];
    const loop = (async () => {
      for await (const message of c) {
        seen.push(message.body);
        setTimeout(() => c.shutdown(), 100);
      }
      return 'ended';
    })();
    assert.equal(await withTimeout(loop, 'the end of the loop'), 'ended');
    assert.deepEqual(seen, ['only']);
    // eslint-disable-next-line no-unused-vars
    for await (const message of c) assert.fail('a shut-down consumer yields nothing');
  });

  test('shutdown() from inside the loop body ends it without waiting for the body', async () => {
    const topic = TOPICS[9];
    const c = await iterated(topic);
    await producer.send(topic, 'stop here');
    const loop = (async () => {
      for await (const message of c) {
        assert.equal(message.body, 'stop here');
        assert.equal(await c.shutdown(), 0);
      }
      return 'ended';
    })();
    assert.equal(await withTimeout(loop, 'the loop and its shutdown'), 'ended');
  });

  test('a consumer is either iterated or given a listener; one loop at a time', async () => {
    const topic = TOPICS[8];
    const withListener = consumer(uniqueGroup('listener'));
    withListener.setListener(() => {});
    assert.throws(() => withListener[Symbol.asyncIterator](), /has a listener/);

    const c = await iterated(topic);
    await producer.send(topic, 'first');
    const iterator = c[Symbol.asyncIterator]();
    const { value } = await withTimeout(iterator.next(), 'the first message');
    assert.equal(value.body, 'first');
    assert.throws(() => c.setListener(() => {}), /being iterated/);
    assert.throws(() => c[Symbol.asyncIterator](), /iterated already/);
    assert.deepEqual(await iterator.return(), { value: undefined, done: true });
    assert.deepEqual(await iterator.next(), { value: undefined, done: true });
    // After the loop a listener may take over.
    const rec = new Recorder();
    c.setListener(rec.listener);
    c.resume();
    await rec.untilBody('first');
  });
});
