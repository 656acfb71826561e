'use strict';
// The addon was built (npm install) and loads: everything else depends on it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

require('./support/home').useTempHome();

const ROOT = path.join(__dirname, '..', '..');

test('the built module is where the package loads it from', () => {
  assert.ok(fs.existsSync(path.join(ROOT, 'build', 'Release', 'ostrevia.node')), 'run npm install first');
});

test('the package loads by its own name', () => {
  assert.equal(require('ostrevia'), require('../..'));
});

test('the package exports the Producer class', () => {
  const ostrevia = require('ostrevia');
  assert.equal(typeof ostrevia.Producer, 'function');
  assert.equal(ostrevia.Producer.name, 'OstreviaProducer');
  for (const method of ['start', 'shutdown', 'send', 'setSessionCredentials']) {
    assert.equal(typeof ostrevia.Producer.prototype[method], 'function', method);
  }
});

test('the local broker the tests run against is built and starts', async () => {
  const { startLocalBroker } = require('../../lib/testing');
  const broker = await startLocalBroker({ brokers: 1 });
  try {
    assert.match(broker.nameServer, /^127\.0\.0\.1:\d+$/);
    assert.deepEqual(broker.brokers.map((b) => b.name), ['broker-a']);
  } finally {
    await broker.stop();
  }
});
