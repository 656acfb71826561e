'use strict';
// ConsumerAck: how done's argument becomes the verdict (seen by whether the broker delivers
// the message again), first verdict wins, and acks that no consume thread waits on.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { Recorder, warmUp, sleep } = require('./support/consumer');
const { Producer, PushConsumer, ConsumerAck } = require('../..');

const TOPIC = 'JsAckTopic';
// Long enough for a message sent back (delay scale 0.001) to have come again.
const QUIET_MS = 1500;

let broker;
let producer;

before(async () => {
  broker = await startLocalBroker({ brokers: 1, delayScale: 0.001, topics: [{ name: TOPIC, readQueues: 1 }] });
  producer = new Producer(`js_ack_producer_${process.pid}`, null, { nameServer: broker.nameServer });
  await producer.start();
});

after(async () => {
  if (producer) await producer.shutdown().catch(() => {});
  if (broker) await broker.stop();
});

test('done maps its argument to a verdict by truth value, and the first verdict wins', async () => {
  const cases = [
    { name: 'no argument', calls: [[]], again: false },
    { name: 'undefined', calls: [[undefined]], again: false },
    { name: 'null', calls: [[null]], again: false },
    { name: 'true', calls: [[true]], again: false },
    { name: '1', calls: [[1]], again: false },
    { name: 'non-empty string', calls: [['x']], again: false },
    { name: 'object', calls: [[{}]], again: false },
    { name: 'false', calls: [[false]], again: true },
    { name: '0', calls: [[0]], again: true },
    { name: 'empty string', calls: [['']], again: true },
    { name: 'NaN', calls: [[NaN]], again: true },
    { name: '0n', calls: [[0n]], again: true },
    { name: 'false, then true', calls: [[false], [true]], again: true },
    { name: 'true, then false', calls: [[true], [false]], again: false },
  ];
  const returned = [];
  const recorder = new Recorder((message, ack) => {
    const index = Number(message.body.replace('case-', ''));
    const firstTime = recorder.deliveries.filter((d) => d.message.body === message.body).length === 1;
    if (Number.isNaN(index) || !firstTime) return ack.done();
    for (const args of cases[index].calls) returned.push(ack.done(...args));
  });
  const consumer = new PushConsumer(`js_ack_${process.pid}`, `js_ack_${process.pid}`, { nameServer: broker.nameServer });
  consumer.subscribe(TOPIC, '*');
  consumer.setListener(recorder.listener);
  await consumer.start();
  try {
    await warmUp(producer, TOPIC, recorder);
    const deliveriesOf = (i) => recorder.deliveries.filter((d) => d.message.body === `case-${i}`).length;
    // Each case is delivered before the next is sent, so each is a batch of its own: a refusal
    // brings back only its own message.
    for (let i = 0; i < cases.length; i++) {
      await producer.send(TOPIC, `case-${i}`);
      await recorder.until(() => deliveriesOf(i) >= 1, `case-${i}`);
    }
    await recorder.until(() => cases.every((c, i) => deliveriesOf(i) >= (c.again ? 2 : 1)), 'every first delivery and redelivery');
    await sleep(QUIET_MS);
    for (let i = 0; i < cases.length; i++) {
      assert.equal(deliveriesOf(i), cases[i].again ? 2 : 1, cases[i].name);
    }
    assert.ok(returned.every((value) => value === undefined), 'done returns undefined');
  } finally {
    await consumer.shutdown();
  }
});

test('an ack made by the application does nothing and never throws', () => {
  for (const ack of [new ConsumerAck(), ConsumerAck()]) {
    assert.ok(ack instanceof ConsumerAck);
    for (const args of [[], [true], [false], [0], [undefined], [{}], [Symbol('s')]]) {
      assert.equal(ack.done(...args), undefined);
    }
  }
});

test('done called on anything but a ConsumerAck is refused by the method signature', () => {
  assert.throws(() => ConsumerAck.prototype.done.call({}), TypeError);
});
