'use strict';
// A stored message the client cannot decode, with skipUndecodable: the message before it is
// delivered, the bad one is given up after three attempts, and the one after it follows.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { stopSession } = require('./support/session');
const { Recorder, warmUp, sleep } = require('./support/consumer');
const { Producer, PushConsumer } = require('../..');

const TOPIC = 'JsUndecodableTopic';
const GROUP = `js_undecodable_${process.pid}`;

let broker;
let producer;
const live = [];

function consumer(instance, options = {}) {
  const c = new PushConsumer(GROUP, instance, { nameServer: broker.nameServer, ...options });
  live.push(c);
  return c;
}

before(async () => {
  // One queue, so that the damaged message is the one the consumer pulls next.
  broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC, readQueues: 1, writeQueues: 1 }] });
  producer = new Producer(`js_undecodable_producer_${process.pid}`, null, { nameServer: broker.nameServer });
  await producer.start();
});

after(() => stopSession({ broker, producer, live }));

test('skipUndecodable gives the bad message up and goes on', async () => {
  // A first member makes the group own the queue and commits its offset when it shuts down,
  // so the next member starts at the messages sent after it.
  const first = consumer('js_undecodable_first');
  const probes = new Recorder();
  first.subscribe(TOPIC, '*');
  first.setListener(probes.listener);
  await first.start();
  await warmUp(producer, TOPIC, probes);
  await first.shutdown();

  const sent = [];
  for (const body of ['before', 'bad', 'after']) sent.push(await producer.send(TOPIC, body));
  const answer = await broker.command(`damage broker-a ${TOPIC} 0 ${sent[1].offset} body`);
  assert.equal(answer.ok, true, JSON.stringify(answer));

  const second = consumer('js_undecodable_second', { skipUndecodable: true });
  const rec = new Recorder();
  second.subscribe(TOPIC, '*');
  second.setListener(rec.listener);
  await second.start();
  await rec.untilBody('after', 30000);
  await sleep(500);
  assert.deepEqual(rec.bodies().filter((b) => !b.startsWith('probe-')), ['before', 'after']);
});
