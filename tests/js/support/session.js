'use strict';
// A local broker whose every topic has one queue on one broker, with a started producer,
// for the consumer tests; require it after useTempHome(), as it loads the addon.
const { startLocalBroker } = require('../../../lib/testing');
const { Producer } = require('../../..');

async function startSession(topics, producerGroup) {
  const broker = await startLocalBroker({
    brokers: 1,
    delayScale: 0.001,
    topics: topics.map((name) => ({ name, readQueues: 1 })),
  });
  const producer = new Producer(producerGroup, null, { nameServer: broker.nameServer });
  await producer.start();
  return { broker, producer };
}

// Consumers first: one still holding a message would keep the broker's shutdown waiting.
async function stopSession({ broker, producer, live }) {
  for (const c of live) {
    await c.shutdown().catch(() => {});
  }
  if (producer) await producer.shutdown().catch(() => {});
  if (broker) await broker.stop();
}

module.exports = { startSession, stopSession };
