'use strict';
// Tests the application's retry logic against a local broker that misbehaves on request:
// node --test examples/send-with-retry.test.js
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { Producer, SEND_OK } = require('ostrevia');
const { startLocalBroker, RequestCode, ResponseCode } = require('ostrevia/testing');
const { sendWithRetry } = require('./send-with-retry');

const TOPIC = 'RetryTopic';
let broker;
let producer;

before(async () => {
  // One broker, so that the producer's own retries on other brokers cannot hide the fault.
  broker = await startLocalBroker({ brokers: 1, topics: [TOPIC] });
  producer = new Producer('retry_example_group', null, { nameServer: broker.nameServer, sendMessageTimeout: 1000 });
  await producer.start();
});

after(async () => {
  await producer?.shutdown();
  await broker?.stop();
});

test('a send that fails while the broker misbehaves succeeds when retried after the fault clears', async (t) => {
  const faults = [
    { name: 'busy broker', fault: { kind: 'error', code: ResponseCode.SYSTEM_BUSY, remark: 'too busy' } },
    { name: 'connection closed', fault: { kind: 'close' } },
  ];
  for (const { name, fault } of faults) {
    await t.test(name, async () => {
      await broker.fault('broker-a', RequestCode.SEND_MESSAGE, fault);
      const failures = [];
      const result = await sendWithRetry(producer, TOPIC, `after ${name}`, {}, {
        onRetry: async (err) => {
          failures.push(err);
          await broker.clearFault('broker-a', RequestCode.SEND_MESSAGE);
        },
      });
      assert.equal(failures.length, 1);
      assert.ok(failures[0] instanceof Error);
      assert.equal(result.attempts, 2);
      assert.equal(result.status, SEND_OK);
    });
  }
});

test('the retry gives up with the last error once the attempts are used', async () => {
  await broker.fault('broker-a', RequestCode.SEND_MESSAGE, { kind: 'error', code: ResponseCode.SYSTEM_BUSY, remark: 'still busy' });
  try {
    let retries = 0;
    await assert.rejects(
      sendWithRetry(producer, TOPIC, 'never stored', {}, { attempts: 2, backoffMs: 10, onRetry: () => retries++ }),
      Error,
    );
    assert.equal(retries, 1);
  } finally {
    await broker.clearFault('broker-a', RequestCode.SEND_MESSAGE);
  }
});

test('a failure that sending again cannot mend is not retried', async () => {
  await broker.fault('broker-a', RequestCode.SEND_MESSAGE, { kind: 'error', code: ResponseCode.MESSAGE_ILLEGAL, remark: 'not this one' });
  try {
    let retries = 0;
    await assert.rejects(
      sendWithRetry(producer, TOPIC, 'refused for good', {}, { attempts: 3, backoffMs: 10, onRetry: () => retries++ }),
      (err) => err.reason === 'broker-refused' && err.retriable === false && err.cause.code === ResponseCode.MESSAGE_ILLEGAL,
    );
    assert.equal(retries, 0);
  } finally {
    await broker.clearFault('broker-a', RequestCode.SEND_MESSAGE);
  }
});

test('a stopped broker fails the send; after its restart the retry goes through', async () => {
  await broker.stopBroker('broker-a');
  const result = await sendWithRetry(producer, TOPIC, 'after restart', {}, {
    onRetry: () => broker.restartBroker('broker-a'),
  });
  assert.equal(result.status, SEND_OK);
  assert.equal(result.attempts, 2);
});
