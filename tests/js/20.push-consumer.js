'use strict';
// PushConsumer against the local broker: construction and options, the message object,
// delivery on the event loop with the consume thread waiting for the verdict, redelivery,
// tag filtering, offsets kept across a shutdown, and consumers without a listener.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const os = require('os');

const { useTempHome } = require('./support/home');

useTempHome();
const { startSession, stopSession } = require('./support/session');
const { Recorder, warmUp, sleep } = require('./support/consumer');
const { Producer, PushConsumer, ConsumerAck } = require('../..');

// Every topic has one queue on one broker, so a probe that arrives tells that the consumer
// owns the whole topic. The delay scale makes a message sent back return within milliseconds.
const TOPICS = ['JsDeliveryTopic', 'JsThreadsTopic', 'JsBatchTopic', 'JsRetryTopic', 'JsTagTopic', 'JsOffsetTopic',
  'JsNoListenerTopic', 'JsTimerTopic', 'JsManyThreadsTopic'];
// Long enough for an unwanted delivery to have shown up.
const QUIET_MS = 1500;

let broker;
let producer;
let sequence = 0;
const live = [];

const uniqueGroup = (name) => `js_${name}_${process.pid}_${++sequence}`;

// Each consumer gets an instance name of its own, hence a client factory of its own.
function consumer(group, options = {}, instance = `js_instance_${++sequence}`) {
  const c = new PushConsumer(group, instance, { nameServer: broker.nameServer, ...options });
  live.push(c);
  return c;
}

// A started consumer of `topic` that owns its queue, with every delivery recorded.
async function ownedConsumer(topic, { group = uniqueGroup(topic), options, expression = '*', recorder } = {}) {
  const rec = recorder || new Recorder();
  const c = consumer(group, options);
  assert.equal(c.subscribe(topic, expression), 0);
  c.setListener(rec.listener);
  assert.equal(await c.start(), 0);
  await warmUp(producer, topic, rec, { tags: expression === '*' ? undefined : expression.split('||')[0].trim() });
  return { consumer: c, recorder: rec, group };
}

const isProbe = (d) => d.message.body.startsWith('probe-');
const real = (rec) => rec.deliveries.filter((d) => !isProbe(d));
const countOf = (rec, body) => rec.deliveries.filter((d) => d.message.body === body).length;

before(async () => {
  ({ broker, producer } = await startSession(TOPICS, uniqueGroup('producer')));
});

after(() => stopSession({ broker, producer, live }));

describe('construction', () => {
  test('the class, its methods and construction without new', () => {
    assert.equal(PushConsumer.name, 'OstreviaPushConsumer');
    for (const method of ['start', 'shutdown', 'subscribe', 'setListener', 'setSessionCredentials']) {
      assert.equal(typeof PushConsumer.prototype[method], 'function', method);
    }
    const argumentLists = [[uniqueGroup('plain'), null, {}], [uniqueGroup('bare')], [uniqueGroup('nulls'), null, null],
      [uniqueGroup('undefined'), 'instance', undefined]];
    for (const args of argumentLists) {
      const first = PushConsumer(...args);
      const second = PushConsumer(...args);
      assert.ok(first instanceof PushConsumer, JSON.stringify(args));
      assert.notEqual(first, second);
    }
  });

  test('subscribe and setSessionCredentials return the C status; setListener takes only a function', () => {
    const c = consumer(uniqueGroup('setters'));
    assert.equal(c.subscribe('AnyTopic', 'a || b'), 0);
    assert.equal(c.setSessionCredentials('access', 'secret', 'channel'), 0);
    for (const notAFunction of [undefined, null, 42, 'listener', {}]) {
      assert.throws(() => c.setListener(notAFunction), TypeError, String(notAFunction));
    }
    assert.throws(() => c.setListener(), TypeError);
    c.setListener(() => {});
  });

  test('start and shutdown answer a callback or a Promise', async () => {
    const withPromise = consumer(uniqueGroup('promise'));
    withPromise.subscribe(TOPICS[0], '*');
    withPromise.setListener((m, ack) => ack.done());
    assert.equal(await withPromise.start(), 0);
    assert.equal(await withPromise.shutdown(), 0);

    const withCallback = consumer(uniqueGroup('callback'));
    withCallback.subscribe(TOPICS[0], '*');
    withCallback.setListener((m, ack) => ack.done());
    const started = await new Promise((resolve) => withCallback.start((...args) => resolve(args)));
    assert.deepEqual(started, [undefined, 0]);
    const stopped = await new Promise((resolve) => withCallback.shutdown((...args) => resolve(args)));
    assert.deepEqual(stopped, [undefined, 0]);
  });

  test('a second consumer of a started group is refused with the library text and can start later', async () => {
    const group = uniqueGroup('duplicate');
    // One client id, so both consumers register with one client factory.
    const instance = `js_shared_${process.pid}`;
    const first = consumer(group, {}, instance);
    first.subscribe(TOPICS[0], '*');
    first.setListener((m, ack) => ack.done());
    await first.start();
    const second = consumer(group, {}, instance);
    second.subscribe(TOPICS[0], '*');
    second.setListener((m, ack) => ack.done());
    await assert.rejects(second.start(), (err) => err instanceof Error &&
      err.message.includes(`The cousumer group[${group}] has been created before, specify another name please.`));
    await first.shutdown();
    assert.equal(await second.start(), 0);
    await second.shutdown();
  });
});

describe('delivery', () => {
  test('the message object holds the five text keys in order; the whole body is a Buffer beside them', async () => {
    const { recorder } = await ownedConsumer(TOPICS[0]);
    const cases = [
      { name: 'plain text', body: 'hello', options: { tags: 'TagA', keys: 'k1' }, text: 'hello' },
      { name: 'UTF-8 text', body: 'h\u00e9llo \u2713', options: { tags: 'TagA' }, text: 'h\u00e9llo \u2713' },
      { name: 'no tags, no keys', body: 'bare', options: {}, text: 'bare' },
      { name: 'string with U+0000 is cut by the send', body: 'ab\u0000cd', options: {}, text: 'ab', bytes: Buffer.from('ab') },
      { name: 'Buffer with a zero byte', body: Buffer.from([0x61, 0x62, 0x00, 0x63, 0x64]), options: {}, text: 'ab' },
      { name: 'binary Buffer', body: Buffer.from([0xff, 0x00, 0x01, 0x80]), options: {}, text: '\ufffd',
        bytes: Buffer.from([0xff, 0x00, 0x01, 0x80]) },
    ];
    for (const c of cases) {
      const before = recorder.deliveries.length;
      const { msgId } = await producer.send(TOPICS[0], c.body, c.options);
      await recorder.until((r) => r.deliveries.slice(before).some((d) => d.message.msgId === msgId), c.name);
      const { message, extra } = recorder.deliveries.slice(before).find((d) => d.message.msgId === msgId);
      assert.deepEqual(Object.keys(message), ['topic', 'tags', 'keys', 'body', 'msgId'], c.name);
      assert.equal(message.topic, TOPICS[0], c.name);
      assert.equal(message.tags, c.options.tags ?? '', c.name);
      assert.equal(message.keys, c.options.keys ?? '', c.name);
      assert.equal(message.body, c.text, c.name);
      assert.ok(Buffer.isBuffer(message.bodyBuffer), c.name);
      const bytes = c.bytes ?? (Buffer.isBuffer(c.body) ? c.body : Buffer.from(c.body));
      assert.deepEqual(message.bodyBuffer, bytes, c.name);
      assert.equal(extra, 0, `${c.name}: the listener is called with exactly two arguments`);
    }
  });

  test('threadCount sets how many batches wait for JavaScript at once; 0 keeps the default', async () => {
    const cases = [
      { name: 'threadCount 4', threadCount: 4, expected: 4 },
      { name: 'threadCount 0', threadCount: 0, expected: os.cpus().length },
    ];
    for (const c of cases) {
      // Probes are answered at once; the test's messages are held.
      const held = new Recorder((message, ack) => {
        if (message.body.startsWith('probe-')) ack.done();
      });
      const { consumer: consumerOf } = await ownedConsumer(TOPICS[1], {
        options: { threadCount: c.threadCount },
        recorder: held,
      });
      const mine = () => held.deliveries.filter((d) => d.message.body.startsWith(`${c.name}-`));
      // Each message is held before the next is sent, so each came in a pull, a batch, of its own.
      for (let i = 0; i < c.expected; i++) {
        await producer.send(TOPICS[1], `${c.name}-${i}`);
        await held.until(() => mine().length >= i + 1, `${i + 1} held messages`);
      }
      for (let i = c.expected; i < c.expected + 2; i++) await producer.send(TOPICS[1], `${c.name}-${i}`);
      await sleep(QUIET_MS);
      assert.equal(mine().length, c.expected, c.name);
      // Each verdict frees one consume thread, which takes the next message.
      held.answer = (m, ack) => ack.done();
      for (const d of mine()) d.ack.done();
      await held.until(() => mine().length >= c.expected + 2, 'the rest');
      await consumerOf.shutdown();
    }
  });

  test('a message not consumed is delivered again through the retry topic under its own topic', async () => {
    const again = new Recorder((message, ack) => ack.done(message.body !== 'again' || countOf(again, 'again') > 1));
    await ownedConsumer(TOPICS[3], { recorder: again });
    const { msgId } = await producer.send(TOPICS[3], 'again', { tags: 'TagR', keys: 'kr' });
    await again.until((r) => countOf(r, 'again') >= 2, 'the redelivery');
    const [first, second] = again.deliveries.filter((d) => d.message.body === 'again').map((d) => d.message);
    assert.equal(first.topic, TOPICS[3]);
    assert.deepEqual({ ...second, bodyBuffer: undefined }, { ...first, bodyBuffer: undefined });
    assert.equal(second.msgId, msgId);
    await sleep(QUIET_MS);
    assert.equal(countOf(again, 'again'), 2, 'consumed on the second delivery, not delivered a third time');
  });

  test('a tag expression delivers only the tags it names', async () => {
    const { recorder } = await ownedConsumer(TOPICS[4], { expression: 'TagA || TagB' });
    for (const [body, tags] of [['a', 'TagA'], ['c', 'TagC'], ['none', undefined], ['b', 'TagB']]) {
      await producer.send(TOPICS[4], body, tags ? { tags } : {});
    }
    await recorder.until((r) => r.bodies().includes('a') && r.bodies().includes('b'), 'a and b');
    await sleep(QUIET_MS);
    assert.deepEqual(real(recorder).map((d) => [d.message.body, d.message.tags]).sort(), [['a', 'TagA'], ['b', 'TagB']]);
  });

  test('a verdict given later from a timer releases the consume thread then', async () => {
    let releasedAt = 0;
    const timed = new Recorder((message, ack) => {
      if (message.body !== 'slow') return ack.done();
      setTimeout(() => {
        releasedAt = Date.now();
        ack.done();
      }, 700);
    });
    await ownedConsumer(TOPICS[7], { options: { threadCount: 1 }, recorder: timed });
    await producer.send(TOPICS[7], 'slow');
    await producer.send(TOPICS[7], 'next');
    await timed.untilBody('next');
    const next = timed.deliveries.find((d) => d.message.body === 'next');
    assert.ok(releasedAt > 0 && next.at >= releasedAt, 'the one consume thread took the next message only after done');
  });

  test('with twenty consume threads, verdicts given at once, in a microtask or in a later turn all release their threads', async () => {
    const COUNT = 300;
    const receivers = [];
    const answered = new Recorder((message, ack, index) => {
      if (!message.body.startsWith('many-')) return ack.done();
      switch (index % 3) {
        case 0:
          return ack.done();
        case 1:
          return queueMicrotask(() => ack.done());
        default:
          return setImmediate(() => ack.done());
      }
    });
    const { consumer: c } = await ownedConsumer(TOPICS[8], { options: { threadCount: 20 }, recorder: answered });
    c.setListener(function (message, ack) {
      receivers.push(this);
      answered.listener(message, ack);
    });
    const mine = () => answered.deliveries.filter((d) => d.message.body.startsWith('many-'));
    let claimed = 0;
    const lane = async () => {
      while (claimed < COUNT) await producer.send(TOPICS[8], `many-${claimed++}`);
    };
    await Promise.all(Array.from({ length: 8 }, lane));
    await answered.until(() => mine().length >= COUNT, `${COUNT} deliveries`);
    await sleep(QUIET_MS);
    assert.equal(new Set(mine().map((d) => d.message.body)).size, COUNT);
    assert.equal(mine().length, COUNT, 'every verdict was a success: nothing came again');
    assert.ok(receivers.every((r) => r === globalThis), 'the listener is called with the global object as receiver');
    // The shutdown waits for every consume thread: none may be left asleep.
    assert.equal(await c.shutdown(), 0);
  });

  test('a listener that never answers blocks only its own consume thread', async () => {
    const stuck = new Recorder((message, ack) => {
      if (message.body !== 'stuck') ack.done();
    });
    await ownedConsumer(TOPICS[7], { options: { threadCount: 2 }, recorder: stuck });
    await producer.send(TOPICS[7], 'stuck');
    await stuck.untilBody('stuck');
    for (let i = 0; i < 5; i++) await producer.send(TOPICS[7], `free-${i}`);
    await stuck.until((r) => [0, 1, 2, 3, 4].every((i) => r.bodies().includes(`free-${i}`)), 'the five others');
    // Let the shutdown at the end find no thread waiting.
    stuck.deliveries.find((d) => d.message.body === 'stuck').ack.done();
  });
});

describe('a topic made after the start', () => {
  test('a consumer started before its topic exists gets every message, from the send that makes it on', async () => {
    const topic = `JsLaterTopic_${process.pid}`;
    const rec = new Recorder();
    const c = consumer(uniqueGroup('later'));
    assert.equal(c.subscribe(topic, '*'), 0);
    c.setListener(rec.listener);
    assert.equal(await c.start(), 0);
    // No warm-up: the first of these sends makes the topic.
    const sent = [];
    for (let i = 0; i < 50; i++) {
      const body = `later-${i}`;
      await producer.send(topic, body);
      sent.push(body);
    }
    await rec.until((r) => sent.every((body) => r.bodies().includes(body)), 'every message sent to the new topic', 30000);
    assert.equal(new Set(rec.bodies()).size, sent.length);
  });
});

describe('offsets and batches', () => {
  // Warms a group up with one consumer and shuts it down, so that the group's offset is stored
  // and what is sent next waits for the next consumer of the group.
  async function warmGroup(topic) {
    const { consumer: first, group } = await ownedConsumer(topic);
    await first.shutdown();
    return group;
  }

  test('acknowledged messages stay acknowledged after a shutdown and a new start', async () => {
    const { consumer: first, recorder, group } = await ownedConsumer(TOPICS[5]);
    for (let i = 0; i < 10; i++) await producer.send(TOPICS[5], `old-${i}`);
    await recorder.until((r) => real(r).length >= 10, 'ten messages');
    await first.shutdown();

    for (let i = 0; i < 3; i++) await producer.send(TOPICS[5], `new-${i}`);
    const later = new Recorder();
    const second = consumer(group);
    second.subscribe(TOPICS[5], '*');
    second.setListener(later.listener);
    await second.start();
    await later.until((r) => real(r).length >= 3, 'the three new messages');
    await sleep(QUIET_MS);
    assert.deepEqual(real(later).map((d) => d.message.body).sort(), ['new-0', 'new-1', 'new-2']);
  });

  test('done(false) on the first message of a pulled batch stops it there and the whole batch comes again', async () => {
    const group = await warmGroup(TOPICS[2]);
    // Both wait for the next consumer of the group, which pulls them in one batch.
    await producer.send(TOPICS[2], 'first');
    await producer.send(TOPICS[2], 'second');
    const batch = new Recorder((message, ack) => ack.done(!(message.body === 'first' && countOf(batch, 'first') === 1)));
    // One consume thread: batches reach the listener in the order they were pulled.
    const c = consumer(group, { threadCount: 1 });
    c.subscribe(TOPICS[2], '*');
    c.setListener(batch.listener);
    await c.start();
    await batch.until((r) => countOf(r, 'first') >= 2 && countOf(r, 'second') >= 1, 'both back from the retry topic');
    await sleep(QUIET_MS);
    // 'second' was never handed over in the refused batch: it was sent back with it, behind 'first'.
    assert.deepEqual(real(batch).map((d) => d.message.body), ['first', 'first', 'second']);
  });

  test('a message that reaches a consumer without a listener comes back once there is one', async () => {
    const group = await warmGroup(TOPICS[6]);
    await producer.send(TOPICS[6], 'early');
    const c = consumer(group, { threadCount: 1 });
    c.subscribe(TOPICS[6], '*');
    await c.start();
    // Answered at once, so the one consume thread is not left waiting (and not for long: each
    // refusal sends the message back once more).
    await sleep(300);
    const late = new Recorder();
    c.setListener(late.listener);
    await producer.send(TOPICS[6], 'after');
    await late.until((r) => r.bodies().includes('early') && r.bodies().includes('after'), 'both messages');
    assert.equal(late.deliveries.find((d) => d.message.body === 'early').message.topic, TOPICS[6]);
  });
});

describe('ConsumerAck handed to the listener', () => {
  test('is a ConsumerAck whose later done calls do nothing', async () => {
    const { recorder } = await ownedConsumer(TOPICS[0]);
    await producer.send(TOPICS[0], 'ack-kind');
    await recorder.untilBody('ack-kind');
    const { ack } = recorder.deliveries.find((d) => d.message.body === 'ack-kind');
    assert.ok(ack instanceof ConsumerAck);
    assert.equal(ack.done(false), undefined);
    assert.equal(ack.done(), undefined);
  });
});
