'use strict';
// One member of the fault scenarios' consumer group, run as its own process: prints
// "got <key>" for every delivery before acknowledging it (stdout to a pipe is synchronous,
// so a line printed is a line the parent reads, even if this process is killed right after).
const { PushConsumer } = require('../../..');

const nameServer = process.env.NAMESRV_ADDR;
const group = process.env.FAULTS_GROUP;
const topic = process.env.FAULTS_TOPIC;
if (!nameServer || !group || !topic) {
  console.error('faults-member: NAMESRV_ADDR, FAULTS_GROUP and FAULTS_TOPIC are needed');
  process.exit(2);
}

const consumer = new PushConsumer(group, null, { nameServer });
consumer.subscribe(topic, '*');
consumer.setListener((message, ack) => {
  console.log(`got ${message.keys || message.body}`);
  ack.done();
});
consumer.start().then(
  () => console.log('started'),
  (err) => {
    console.error(`faults-member: start failed: ${err.message}`);
    process.exit(3);
  },
);

let stopping = false;
process.on('SIGTERM', () => {
  if (stopping) return;
  stopping = true;
  consumer.shutdown().then(
    () => process.exit(0),
    (err) => {
      console.error(`faults-member: shutdown failed: ${err.message}`);
      process.exit(4);
    },
  );
});
