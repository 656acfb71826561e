'use strict';
// Both halves against one name server: a PushConsumer subscribes to ExampleTopic, a Producer
// sends ten messages to it, the consumer prints and acknowledges each, and both shut down.
// NAMESRV_ADDR names the name server (tools/run-example.sh starts a local one and sets it).
const { Producer, PushConsumer } = require('ostrevia');

const TOPIC = 'ExampleTopic';
const COUNT = 10;
const RECEIVE_TIMEOUT_MS = 30000;

async function main() {
  const nameServer = process.env.NAMESRV_ADDR || '127.0.0.1:9876';
  const consumer = new PushConsumer('example_consumer_group', null, { nameServer });
  const producer = new Producer('example_producer_group', null, { nameServer });

  let received = 0;
  let allReceived;
  const done = new Promise((resolve) => {
    allReceived = resolve;
  });
  consumer.subscribe(TOPIC, '*');
  consumer.setListener((message, ack) => {
    console.log(`received #${++received}: topic=${message.topic} tags=${message.tags} msgId=${message.msgId} body=${message.body}`);
    ack.done();
    if (received === COUNT) allReceived();
  });

  // A new consumer group starts at the end of each queue: start it before sending.
  await consumer.start();
  await producer.start();
  try {
    for (let i = 1; i <= COUNT; i++) {
      const { status, msgId, offset } = await producer.send(TOPIC, `hello ${i}`, { tags: 'demo', keys: `key-${i}` });
      console.log(`sent #${i}: status=${status} msgId=${msgId} offset=${offset}`);
    }
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`received ${received} of ${COUNT} messages`)), RECEIVE_TIMEOUT_MS);
    });
    await Promise.race([done, late]).finally(() => clearTimeout(timer));
  } finally {
    await producer.shutdown();
    await consumer.shutdown();
  }
  console.log(`sent and received ${COUNT} messages`);
}

main().catch((err) => {
  console.error(err.message);
  process.exitCode = 1;
});
