'use strict';
// PushConsumer with the "orderly" option against the local broker: the messages of a queue
// reach the listener in the order they were stored, one at a time however many consume
// threads there are, and a message refused with done(false) comes again before any later one.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startSession, stopSession } = require('./support/session');
const { Recorder, warmUp } = require('./support/consumer');
const { Producer, PushConsumer } = require('../..');

// One queue each: the order of the sends is the order of the queue.
const TOPICS = ['JsOrderlyTopic', 'JsOrderlyRetryTopic', 'JsOrderlyConcurrentTopic'];

let broker;
let producer;
let sequence = 0;
const live = [];

const uniqueGroup = (name) => `js_${name}_${process.pid}_${++sequence}`;

async function startedConsumer(topic, recorder, options) {
  const c = new PushConsumer(uniqueGroup(topic), `js_instance_${++sequence}`, {
    nameServer: broker.nameServer, threadCount: 4, ...options,
  });
  live.push(c);
  assert.equal(c.subscribe(topic, '*'), 0);
  c.setListener(recorder.listener);
  assert.equal(await c.start(), 0);
  await warmUp(producer, topic, recorder);
  return c;
}

const real = (rec) => rec.bodies().filter((b) => !b.startsWith('probe-'));

async function sendAll(topic, bodies) {
  for (const body of bodies) {
    await producer.send(topic, body, {});
  }
}

before(async () => {
  ({ broker, producer } = await startSession(TOPICS, uniqueGroup('producer')));
});

after(() => stopSession({ broker, producer, live }));

describe('orderly option', () => {
  test('slow verdicts on four consume threads still leave the queue in its order', async () => {
    let inside = 0;
    let overlaps = 0;
    // Each verdict comes later than the next message could have been handed out.
    const recorder = new Recorder((message, ack) => {
      if (++inside > 1) overlaps++;
      setTimeout(() => {
        inside--;
        ack.done();
      }, 3 + Math.floor(Math.random() * 5));
    });
    await startedConsumer(TOPICS[0], recorder, { orderly: true });
    const bodies = Array.from({ length: 30 }, (_, i) => `o${i}`);
    await sendAll(TOPICS[0], bodies);
    await recorder.until((r) => real(r).length >= bodies.length, 'every message');
    assert.deepEqual(real(recorder), bodies);
    assert.equal(overlaps, 0);
  });

  test('a refused message comes again before any later one', async () => {
    let refusals = 0;
    const recorder = new Recorder((message, ack) => {
      if (message.body === 'r3' && refusals < 2) {
        refusals++;
        ack.done(false);
        return;
      }
      ack.done();
    });
    await startedConsumer(TOPICS[1], recorder, { orderly: true });
    const bodies = Array.from({ length: 8 }, (_, i) => `r${i}`);
    await sendAll(TOPICS[1], bodies);
    await recorder.until((r) => real(r).length >= bodies.length + 2, 'every message and two retries');
    assert.deepEqual(real(recorder), ['r0', 'r1', 'r2', 'r3', 'r3', 'r3', 'r4', 'r5', 'r6', 'r7']);
  });

  test('without the option a refused message is sent back and comes after later ones', async () => {
    let refused = false;
    let heldC1 = null;
    // c1's verdict waits for c2, which comes in a later pull: a batch of its own on another
    // consume thread, not held back behind c1.
    const recorder = new Recorder((message, ack) => {
      if (message.body === 'c1' && !refused) {
        refused = true;
        heldC1 = ack;
        return;
      }
      ack.done();
      if (message.body === 'c2' && heldC1) {
        heldC1.done(false);
        heldC1 = null;
      }
    });
    await startedConsumer(TOPICS[2], recorder, { orderly: false });
    await sendAll(TOPICS[2], ['c0', 'c1']);
    await recorder.untilBody('c1');
    await sendAll(TOPICS[2], ['c2']);
    await recorder.until((r) => real(r).filter((b) => b === 'c1').length === 2 && real(r).includes('c2'), 'c1 twice');
    const seen = real(recorder);
    assert.ok(seen.indexOf('c2') < seen.lastIndexOf('c1'), JSON.stringify(seen));
  });
});
