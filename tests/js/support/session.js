'use strict';
// A local broker whose every topic has one queue on one broker, with a started producer,
// for the consumer tests; require it after useTempHome(), as it loads the addon.
const { startBroker } = require('./broker');
const { Producer } = require('../../..');

async function startSession(topics, producerGroup) {
  const broker = await startBroker(['--brokers', '1', '--delay-scale', '0.001',
    ...topics.flatMap((t) => ['--topic', `${t}:1:1`])]);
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
