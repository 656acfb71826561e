'use strict';
// Sends ten messages and prints each result. NAMESRV_ADDR names the name server
// (tools/run-example.sh starts a local one and sets it).
const { Producer } = require('ostrevia');

async function main() {
  const producer = new Producer('example_producer_group', null, {
    nameServer: process.env.NAMESRV_ADDR || '127.0.0.1:9876',
  });
  await producer.start();
  try {
    for (let i = 1; i <= 10; i++) {
      const { status, msgId, offset } = await producer.send('ExampleTopic', `hello ${i}`, { tags: 'demo', keys: `key-${i}` });
      console.log(`sent #${i}: status=${status} msgId=${msgId} offset=${offset}`);
    }
  } finally {
    await producer.shutdown();
  }
}

main().catch((err) => {
  console.error(err.message);
  process.exitCode = 1;
});
