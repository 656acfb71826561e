'use strict';
// What a received message carries besides its five text keys (the whole body, the stored
// record's queue, offset, times, hosts, redelivery count, delay level and the user
// properties, all behind accessors that Object.keys and JSON.stringify do not see), and the
// send options that put properties and a delay level on a message.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { storedRecords } = require('./support/broker');
const { Recorder, warmUp } = require('./support/consumer');
const { Producer, PushConsumer } = require('../..');

// One broker; the queues topic has three queues, the others one. The delay scale makes a
// message sent back return within milliseconds.
const QUEUES_TOPIC = 'JsMetaQueuesTopic';
const QUEUES = 3;
const TOPICS = { plain: 'JsMetaPlainTopic', retry: 'JsMetaRetryTopic', delay: 'JsMetaDelayTopic' };
const EXTRA = ['queueId', 'queueOffset', 'reconsumeTimes', 'bornTimestamp', 'storeTimestamp', 'bornHost', 'storeHost',
  'delayTimeLevel', 'properties', 'bodyBuffer'];
// Bounds of "near now" for the times of a message sent a moment ago on this machine.
const CLOCK_SLACK_MS = 60000;

let broker;
let producer;
let sequence = 0;
const live = [];

const uniqueGroup = (name) => `js_${name}_${process.pid}_${++sequence}`;

async function ownedConsumer(topic, recorder = new Recorder()) {
  const c = new PushConsumer(uniqueGroup(topic), `js_meta_instance_${++sequence}`, { nameServer: broker.nameServer });
  live.push(c);
  assert.equal(c.subscribe(topic, '*'), 0);
  c.setListener(recorder.listener);
  assert.equal(await c.start(), 0);
  await warmUp(producer, topic, recorder);
  return recorder;
}

const deliveriesOf = (recorder, msgId) => recorder.deliveries.filter((d) => d.message.msgId === msgId);

async function sendAndReceive(recorder, topic, body, options) {
  const result = await producer.send(topic, body, options);
  await recorder.until((r) => deliveriesOf(r, result.msgId).length > 0, `the delivery of ${body}`);
  return { result, message: deliveriesOf(recorder, result.msgId)[0].message };
}

before(async () => {
  broker = await startLocalBroker({
    brokers: 1,
    delayScale: 0.001,
    topics: [{ name: QUEUES_TOPIC, readQueues: QUEUES }, ...Object.values(TOPICS).map((name) => ({ name, readQueues: 1 }))],
  });
  producer = new Producer(uniqueGroup('producer'), null, { nameServer: broker.nameServer });
  await producer.start();
});

after(async () => {
  for (const c of live) await c.shutdown().catch(() => {});
  if (producer) await producer.shutdown().catch(() => {});
  if (broker) await broker.stop();
});

describe('the message object', () => {
  test('shows exactly its five text keys; the body buffer and the metadata are accessors', async () => {
    const recorder = await ownedConsumer(TOPICS.plain);
    const { message } = await sendAndReceive(recorder, TOPICS.plain, 'shape',
      { tags: 'TagS', keys: 'ks', properties: { trace: 't-1' }, delayTimeLevel: 2 });
    assert.deepEqual(Object.keys(message), ['topic', 'tags', 'keys', 'body', 'msgId']);
    assert.equal(JSON.stringify(message), JSON.stringify({
      topic: TOPICS.plain, tags: 'TagS', keys: 'ks', body: 'shape', msgId: message.msgId,
    }));
    assert.deepEqual({ ...message }, { topic: TOPICS.plain, tags: 'TagS', keys: 'ks', body: 'shape', msgId: message.msgId });
    assert.deepEqual(Object.getOwnPropertyNames(message), ['topic', 'tags', 'keys', 'body', 'msgId']);
    for (const name of EXTRA) {
      assert.ok(name in message, name);
      assert.equal(Object.prototype.propertyIsEnumerable.call(message, name), false, name);
      assert.throws(() => { message[name] = 1; }, TypeError, `${name} is read-only`);
    }
    assert.ok(Buffer.isBuffer(message.bodyBuffer));
    for (const name of ['queueId', 'queueOffset', 'reconsumeTimes', 'bornTimestamp', 'storeTimestamp', 'delayTimeLevel']) {
      assert.equal(typeof message[name], 'number', name);
    }
    assert.equal(typeof message.bornHost, 'string');
    assert.equal(typeof message.storeHost, 'string');
    assert.ok(Object.isFrozen(message.properties));
    assert.equal(message.properties, message.properties, 'the properties object is made once');
  });

  test('each message has the queue, offset, times and hosts of its stored record', async () => {
    const recorder = await ownedConsumer(QUEUES_TOPIC);
    const sent = [];
    for (let i = 0; i < 2 * QUEUES; i++) {
      const before = Date.now();
      const result = await producer.send(QUEUES_TOPIC, `meta-${i}`);
      sent.push({ result, before, after: Date.now() });
    }
    await recorder.until((r) => sent.every((s) => deliveriesOf(r, s.result.msgId).length > 0), 'every delivery');
    const queues = new Set();
    for (const { result, before, after } of sent) {
      const message = deliveriesOf(recorder, result.msgId)[0].message;
      assert.equal(message.queueOffset, result.offset, 'the offset the send reported');
      // The stored record at that queue and offset is this message.
      const [record] = await storedRecords(broker, { topic: QUEUES_TOPIC, queueId: message.queueId, offset: message.queueOffset });
      assert.ok(record, `a record at queue ${message.queueId} offset ${message.queueOffset}`);
      assert.equal(record.properties.UNIQ_KEY, result.msgId, 'the queue the send chose');
      assert.equal(record.queueId, message.queueId);
      queues.add(message.queueId);
      assert.equal(message.reconsumeTimes, 0);
      assert.ok(message.bornTimestamp >= before - CLOCK_SLACK_MS && message.bornTimestamp <= after + CLOCK_SLACK_MS,
        `born ${message.bornTimestamp} near the send (${before}..${after})`);
      assert.ok(message.bornTimestamp <= message.storeTimestamp, 'born before stored');
      assert.ok(message.storeTimestamp <= after + CLOCK_SLACK_MS, 'stored near the send');
      assert.equal(message.storeHost, broker.brokerAddress());
      assert.match(message.bornHost, /^127\.0\.0\.1:[1-9][0-9]*$/);
      assert.notEqual(message.bornHost, message.storeHost, 'the producer\'s end of the connection');
    }
    assert.ok(queues.size > 1, `the sends took several queues (${[...queues]})`);
  });

  test('reconsumeTimes is 1 on the redelivery after one done(false); the properties stay the user\'s', async () => {
    const recorder = await ownedConsumer(TOPICS.retry, new Recorder((message, ack) => {
      ack.done(message.body !== 'again' || message.reconsumeTimes > 0);
    }));
    const { msgId } = await producer.send(TOPICS.retry, 'again', { properties: { trace: 'r-1' } });
    await recorder.until((r) => deliveriesOf(r, msgId).length >= 2, 'the redelivery');
    const [first, second] = deliveriesOf(recorder, msgId).map((d) => d.message);
    assert.equal(first.reconsumeTimes, 0);
    assert.equal(second.reconsumeTimes, 1);
    assert.equal(second.topic, TOPICS.retry);
    // The broker adds its own (reserved) properties to a message sent back: none shows here.
    assert.deepEqual(second.properties, { trace: 'r-1' });
    assert.deepEqual(first.properties, { trace: 'r-1' });
  });

  test('properties round-trip the send\'s properties, without the names the library reserves', async () => {
    const recorder = await ownedConsumer(TOPICS.plain);
    const cases = [
      { name: 'no properties option', options: {}, expected: {} },
      { name: 'with tags and keys only', options: { tags: 'TagP', keys: 'k1 k2' }, expected: {} },
      { name: 'null', options: { properties: null }, expected: {} },
      { name: 'empty object', options: { properties: {} }, expected: {} },
      { name: 'trace context', options: { tags: 'TagP', properties: { traceparent: '00-4bf92f3577b34da6-00f067aa0ba902b7-01', tracestate: 'a=1' } },
        expected: { traceparent: '00-4bf92f3577b34da6-00f067aa0ba902b7-01', tracestate: 'a=1' } },
      { name: 'UTF-8 names and values', options: { properties: { 'clé': 'valeur \u2713', x: 'y' } }, expected: { 'clé': 'valeur \u2713', x: 'y' } },
      { name: 'names of Object.prototype', options: { properties: { constructor: 'c', toString: 's' } }, expected: { constructor: 'c', toString: 's' } },
      { name: 'lower-case forms of reserved names are the user\'s', options: { properties: { tags: 't', delay: 'd' } }, expected: { tags: 't', delay: 'd' } },
    ];
    for (const c of cases) {
      const { message } = await sendAndReceive(recorder, TOPICS.plain, `props-${c.name}`, c.options);
      assert.deepEqual({ ...message.properties }, c.expected, c.name);
      assert.ok(Object.isFrozen(message.properties), c.name);
    }
  });
});

describe('send options', () => {
  test('refused before anything is queued: a table of cases', () => {
    const cases = [
      { name: 'a reserved name', properties: { TAGS: 'x' }, error: TypeError, text: /"TAGS" is reserved/ },
      { name: 'the unique key', properties: { UNIQ_KEY: 'x' }, error: TypeError, text: /"UNIQ_KEY" is reserved/ },
      { name: 'the delay level as a property', properties: { DELAY: '3' }, error: TypeError, text: /"DELAY" is reserved/ },
      { name: 'a reserved name among others', properties: { a: '1', RETRY_TOPIC: 'x' }, error: TypeError, text: /"RETRY_TOPIC" is reserved/ },
      { name: 'a number value', properties: { a: 1 }, error: TypeError, text: /"a" must be a string/ },
      { name: 'an undefined value', properties: { a: undefined }, error: TypeError, text: /"a" must be a string/ },
      { name: 'a String object value', properties: { a: new String('x') }, error: TypeError, text: /"a" must be a string/ },
      { name: 'U+0001 in a name', properties: { 'a\u0001b': 'x' }, error: TypeError, text: /"a\\x01b" must not hold U\+0001 or U\+0002/ },
      { name: 'U+0002 in a value', properties: { a: 'x\u0002y' }, error: TypeError, text: /"a" must not hold U\+0001 or U\+0002/ },
      { name: 'an empty name', properties: { '': 'x' }, error: TypeError, text: /must not be empty/ },
      { name: 'a string', properties: 'a=1', error: TypeError, text: /properties must be an object of strings/ },
      { name: 'an array', properties: [['a', '1']], error: TypeError, text: /properties must be an object of strings/ },
      { name: 'a negative delay level', delayTimeLevel: -1, error: RangeError, text: /delayTimeLevel must be from 0/ },
      { name: 'a delay level past int32', delayTimeLevel: 2 ** 31, error: RangeError, text: /delayTimeLevel must be from 0/ },
      { name: 'a fractional delay level', delayTimeLevel: 1.5, error: TypeError, text: /delayTimeLevel must be a non-negative integer/ },
      { name: 'NaN as delay level', delayTimeLevel: NaN, error: TypeError, text: /delayTimeLevel must be a non-negative integer/ },
      { name: 'a string delay level', delayTimeLevel: '3', error: TypeError, text: /delayTimeLevel must be a non-negative integer/ },
      { name: 'a null delay level', delayTimeLevel: null, error: TypeError, text: /delayTimeLevel must be a non-negative integer/ },
    ];
    for (const c of cases) {
      const options = {};
      if ('properties' in c) options.properties = c.properties;
      if ('delayTimeLevel' in c) options.delayTimeLevel = c.delayTimeLevel;
      let called = false;
      assert.throws(() => producer.send(TOPICS.plain, 'refused', options, () => { called = true; }),
        (err) => err instanceof c.error && c.text.test(err.message), c.name);
      assert.throws(() => producer.send(TOPICS.plain, 'refused', options), c.error, `${c.name}, Promise form`);
      assert.equal(called, false, c.name);
    }
  });

  test('delayTimeLevel reaches the broker as the message\'s delay level; 0 or none sends none', async () => {
    const recorder = await ownedConsumer(TOPICS.delay);
    const cases = [
      { name: 'level 3', options: { delayTimeLevel: 3 }, stored: '3', level: 3 },
      { name: 'level 1 with properties', options: { delayTimeLevel: 1, properties: { p: 'q' } }, stored: '1', level: 1 },
      { name: 'level 0', options: { delayTimeLevel: 0 }, stored: undefined, level: 0 },
      { name: 'no level', options: {}, stored: undefined, level: 0 },
    ];
    for (const c of cases) {
      const { result, message } = await sendAndReceive(recorder, TOPICS.delay, `delay-${c.name}`, c.options);
      const [record] = await storedRecords(broker, { topic: TOPICS.delay, queueId: message.queueId, offset: result.offset });
      assert.equal(record.properties.UNIQ_KEY, result.msgId, c.name);
      assert.equal(record.properties.DELAY, c.stored, c.name);
      assert.equal(message.delayTimeLevel, c.level, c.name);
      assert.equal('DELAY' in message.properties, false, c.name);
    }
  });
});
