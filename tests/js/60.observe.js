'use strict';
// Statistics, events and diagnostics channels against the local broker: the counts match what
// the test sent and consumed, the lag is the number of messages not yet consumed, the events
// tell the queues won and the pauses, a stalled queue comes up as 'error', and the channels
// carry sends and deliveries.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const diagnostics = require('diagnostics_channel');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { stopSession } = require('./support/session');
const { Recorder, warmUp, sleep } = require('./support/consumer');
const { Producer, PushConsumer } = require('../..');

const TOPIC = 'JsObserveTopic';
const STALL_TOPIC = 'JsObserveStallTopic';
let broker;
let producer;
let sentByProducer = 0;
const live = [];

const until = async (predicate, what, ms = 20000) => {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
};

async function send(topic, body) {
  const result = await producer.send(topic, body);
  sentByProducer++;
  return result;
}

function consumer(group, options = {}) {
  const c = new PushConsumer(group, null, { nameServer: broker.nameServer, ...options });
  live.push(c);
  return c;
}

before(async () => {
  broker = await startLocalBroker({
    brokers: 1,
    topics: [
      { name: TOPIC, readQueues: 1, writeQueues: 1 },
      { name: STALL_TOPIC, readQueues: 1, writeQueues: 1 },
    ],
  });
  producer = new Producer(`js_observe_producer_${process.pid}`, null, { nameServer: broker.nameServer });
  await producer.start();
});

after(() => stopSession({ broker, producer, live }));

test('consumer statistics: lag N with N unconsumed, 0 once all is consumed, counts as delivered', async () => {
  const c = consumer(`js_observe_${process.pid}`);
  const rebalances = [];
  c.on('rebalance', (change) => rebalances.push(change));
  let holding = false;
  const held = [];
  const rec = new Recorder((message, ack) => {
    if (holding) {
      held.push(ack);
    } else {
      ack.done();
    }
  });
  c.subscribe(TOPIC, '*');
  c.setListener(rec.listener);
  assert.deepEqual(c.stats().queues, [], 'nothing owned before the start');
  await c.start();
  await warmUp(producer, TOPIC, rec);
  const sendsBefore = producer.stats().succeeded;

  // 'rebalance' tells the queues this consumer won: the topic's and the group's retry queue.
  await until(() => rebalances.length > 0, "the 'rebalance' event", 5000);
  assert.deepEqual(rebalances[0], {
    added: [
      { topic: `%RETRY%js_observe_${process.pid}`, brokerName: 'broker-a', queueId: 0 },
      { topic: TOPIC, brokerName: 'broker-a', queueId: 0 },
    ],
    removed: [],
  });

  // The first message is held without a verdict: it and the ones behind it stay unconsumed.
  holding = true;
  const N = 5;
  const before = rec.deliveries.length;
  for (let i = 0; i < N; i++) await send(TOPIC, `lag-${i}`);
  const lagged = await until(() => {
    const q = c.stats().queues.find((x) => x.topic === TOPIC);
    return q && q.lag === N ? q : null;
  }, `lag ${N}`);
  assert.equal(lagged.brokerName, 'broker-a');
  assert.equal(lagged.queueId, 0);
  assert.equal(lagged.maxOffset - lagged.committedOffset, N);
  assert.equal(lagged.pulledOffset, lagged.maxOffset, 'everything the broker holds was pulled');
  assert.equal(lagged.cachedMessages, N);
  assert.ok(lagged.cachedBytes >= N * 'lag-0'.length);
  assert.equal(lagged.blocked, null);
  assert.equal(typeof lagged.lastPullTime, 'number');
  assert.equal(c.stats().totals.lag, N);

  holding = false;
  for (const ack of held.splice(0)) ack.done();
  await rec.untilCount(before + N);
  const settled = await until(() => {
    const s = c.stats();
    const own = s.queues.find((x) => x.topic === TOPIC);
    return own.lag === 0 && s.totals.lag === 0 && s.totals.consumed === rec.deliveries.length ? s : null;
    // Consume threads may store their offsets out of order; the next pull answer (a long poll of
    // up to 15 s) stores the right one.
  }, 'lag 0', 30000);
  const q = settled.queues.find((x) => x.topic === TOPIC);
  assert.equal(q.cachedMessages, 0);
  assert.equal(q.committedOffset, q.maxOffset);
  assert.equal(settled.totals.delivered, rec.deliveries.length);
  assert.equal(settled.totals.consumed, rec.deliveries.length);
  assert.equal(settled.totals.reconsumed, 0);
  assert.equal(q.delivered, rec.deliveries.length);
  assert.equal(typeof q.lastConsumeTime, 'number');

  // A message refused once is counted as reconsumed and sent back, then consumed.
  let refused = false;
  rec.answer = (message, ack) => {
    if (message.body === 'refuse-once' && !refused) {
      refused = true;
      ack.done(false);
    } else {
      ack.done();
    }
  };
  await send(TOPIC, 'refuse-once');
  const afterRetry = await until(() => {
    const s = c.stats();
    return s.totals.reconsumed === 1 && s.totals.sentBack === 1 ? s : null;
  }, 'the refusal counted');
  assert.equal(afterRetry.totals.reconsumed, 1);

  // Shut down, it owns no queue; the totals stay.
  await c.shutdown();
  const down = c.stats();
  assert.deepEqual(down.queues, []);
  assert.equal(down.totals.consumed, afterRetry.totals.consumed);

  // The producer counted every send since the warm-up as succeeded.
  const ps = producer.stats();
  assert.equal(ps.succeeded - sendsBefore, sentByProducer);
  assert.equal(ps.failed, 0);
  assert.equal(ps.inFlight, 0);
  assert.equal(ps.brokers.length, 1);
  assert.equal(ps.brokers[0].brokerName, 'broker-a');
  assert.ok(ps.brokers[0].samples >= ps.succeeded, 'every send of the last minute answered');
  assert.ok(ps.brokers[0].p50 > 0 && ps.brokers[0].p50 <= ps.brokers[0].p99);
});

test("pause() and resume() emit 'paused' and 'resumed' on a change only", async () => {
  const c = consumer(`js_observe_pause_${process.pid}`);
  const events = [];
  c.on('paused', () => events.push('paused'));
  c.on('resumed', () => events.push('resumed'));
  c.subscribe(TOPIC, '*');
  c.setListener((m, ack) => ack.done());
  c.pause();
  c.pause();
  assert.equal(c.stats().totals.paused, true);
  c.resume();
  c.resume();
  assert.equal(c.stats().totals.paused, false);
  assert.deepEqual(events, ['paused', 'resumed']);
});

test("a queue stopped at an undecodable record is blocked in stats() and reported as 'error'", async () => {
  const first = consumer(`js_observe_stall_${process.pid}`);
  const probes = new Recorder();
  first.subscribe(STALL_TOPIC, '*');
  first.setListener(probes.listener);
  await first.start();
  await warmUp(producer, STALL_TOPIC, probes);
  await first.shutdown();

  const bad = await producer.send(STALL_TOPIC, 'bad');
  const answer = await broker.command(`damage broker-a ${STALL_TOPIC} 0 ${bad.offset} body`);
  assert.equal(answer.ok, true, JSON.stringify(answer));

  const second = consumer(`js_observe_stall_${process.pid}`);
  const errors = [];
  second.on('error', (err) => errors.push(err));
  second.subscribe(STALL_TOPIC, '*');
  second.setListener((m, ack) => ack.done());
  await second.start();
  const blocked = await until(() => {
    const q = second.stats().queues.find((x) => x.topic === STALL_TOPIC);
    return q && q.blocked ? q : null;
  }, 'the blocked queue', 30000);
  assert.equal(blocked.blocked.reason, 'UNDECODABLE_RECORD');
  assert.equal(blocked.blocked.offset, bad.offset);
  assert.equal(second.stats().totals.blockedQueues, 1);
  await until(() => errors.length > 0, "the 'error' event", 5000);
  assert.equal(errors.length, 1, 'reported once while it lasts');
  assert.equal(errors[0].code, 'ERR_QUEUE_BLOCKED');
  assert.equal(errors[0].reason, 'UNDECODABLE_RECORD');
  assert.equal(errors[0].offset, bad.offset);
  assert.deepEqual(errors[0].queue, { topic: STALL_TOPIC, brokerName: 'broker-a', queueId: 0 });
  await sleep(1500);
  assert.equal(errors.length, 1);
  await second.shutdown();
});

test("'ostrevia:send' traces sends: start, asyncEnd with the message id and duration, error on failure", async () => {
  const seen = [];
  const handlers = {
    start: (ctx) => seen.push(['start', ctx.topic]),
    end: () => {},
    asyncStart: () => {},
    asyncEnd: (ctx) => seen.push(['asyncEnd', ctx.msgId, ctx.duration, ctx.error, ctx.broker, ctx.attempts]),
    error: (ctx) => seen.push(['error', ctx.error]),
  };
  const channel = diagnostics.tracingChannel('ostrevia:send');
  channel.subscribe(handlers);
  try {
    const result = await producer.send(TOPIC, 'traced');
    await new Promise((resolve, reject) =>
      producer.send(TOPIC, 'traced-callback', {}, (err) => (err ? reject(err) : resolve())),
    );
    const idle = new Producer(`js_observe_idle_${process.pid}`, null, { nameServer: broker.nameServer });
    await assert.rejects(idle.send(TOPIC, 'not started'));
    assert.deepEqual(seen[0], ['start', TOPIC]);
    assert.equal(seen[1][0], 'asyncEnd');
    assert.equal(seen[1][1], result.msgId);
    assert.ok(seen[1][2] > 0);
    assert.equal(seen[1][4], 'broker-a', 'the broker that stored it');
    assert.equal(seen[1][5], 1, 'stored at the first attempt');
    assert.equal(seen[3][4], 'broker-a');
    assert.equal(seen[3][0], 'asyncEnd');
    assert.equal(seen[4][0], 'start');
    assert.equal(seen[5][0], 'error');
    assert.ok(seen[5][1] instanceof Error);
    assert.equal(seen[6][0], 'asyncEnd');
  } finally {
    channel.unsubscribe(handlers);
  }
});

test("'ostrevia:deliver' tells each delivery with its queue, offset and hand-off delay", async () => {
  const c = consumer(`js_observe_deliver_${process.pid}`);
  const rec = new Recorder();
  c.subscribe(TOPIC, '*');
  c.setListener(rec.listener);
  await c.start();
  await warmUp(producer, TOPIC, rec);
  const published = [];
  const onDeliver = (event) => published.push(event);
  diagnostics.subscribe('ostrevia:deliver', onDeliver);
  try {
    const sent = await producer.send(TOPIC, 'delivered-traced');
    await rec.untilBody('delivered-traced');
    const event = published.find((e) => e.message.body === 'delivered-traced');
    assert.ok(event, 'published before the listener ran');
    assert.equal(event.topic, TOPIC);
    assert.equal(event.queueId, 0);
    assert.equal(event.queueOffset, sent.offset);
    assert.equal(event.msgId, sent.msgId);
    assert.equal(event.reconsumeTimes, 0);
    assert.equal(typeof event.delay, 'number');
    assert.ok(event.delay >= 0 && event.delay < 10000, `delay ${event.delay}`);
  } finally {
    diagnostics.unsubscribe('ostrevia:deliver', onDeliver);
  }
});

test("a producer whose sends all fail emits 'error'; its statistics count them", async () => {
  const p = new Producer(`js_observe_failing_${process.pid}`, null, {
    nameServer: '127.0.0.1:1',
    sendMessageTimeout: 300,
  });
  const errors = [];
  p.on('error', (err) => errors.push(err));
  await p.start();
  try {
    await assert.rejects(p.send('JsObserveNoRoute', 'lost'));
    const s = p.stats();
    assert.equal(s.failed, 1);
    assert.equal(s.succeeded, 0);
    assert.equal(s.inFlight, 0);
    await until(() => errors.length > 0, "the producer's 'error'", 5000);
    assert.equal(errors[0].code, 'ERR_SENDS_FAILING');
    assert.equal(errors[0].failed, 1);
  } finally {
    await p.shutdown();
  }
});
