'use strict';
// Options read at construction: "logFileSize" is a 64-bit byte count, so sizes of 2 GiB and
// more reach the logger as they are instead of wrapping into negative numbers it ignores;
// "maxInFlight" is a positive integer or absent.
const { test } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');
const { runChild } = require('./support/child');

// The producers built here in the test's own process log under this HOME.
useTempHome();

const IGNORED = 'ignore log file setting';

test('logFileSize above 2 GiB is taken as it is', async () => {
  const GiB = 2 ** 30;
  const cases = [
    { size: 100 * 1024 * 1024, ignored: false },
    { size: 2 * GiB, ignored: false },
    { size: 3 * GiB, ignored: false },
    { size: 5 * GiB + 0.5, ignored: false },
    { size: -1, ignored: true },  // the logger's own refusal, seen the same way
  ];
  const results = await Promise.all(cases.map(({ size }) => runChild(`
    const { Producer } = require('.');
    new Producer('js_opt_log', null, { logFileSize: ${size}, logLevel: 4 });
  `)));
  results.forEach((result, i) => {
    const { size, ignored } = cases[i];
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.logs.includes(IGNORED), ignored, `size ${size}: ${result.logs}`);
  });
});

// The cache bounds are byte counts beyond 2 GiB as well; each value the consumer takes is
// logged by the library with the consumer's group, and a refused one is not.
test('cache bounds and skipUndecodable reach the push consumer', async () => {
  const GiB = 2 ** 30;
  const result = await runChild(`
    const { PushConsumer } = require('.');
    new PushConsumer('js_opt_cache', null, {
      maxCachedMessagesPerQueue: 200, maxCachedBytesPerQueue: ${3 * GiB}, maxCachedBytes: ${6 * GiB},
      skipUndecodable: true, logLevel: 4,
    });
    new PushConsumer('js_opt_refused', null, { maxCachedMessagesPerQueue: 70000, maxCachedBytes: 0 });
  `);
  assert.equal(result.code, 0, result.stderr);
  for (const line of [
    'set maxCacheSize to:200 for consumer:js_opt_cache',
    `set maxCacheBytesPerQueue to:${3 * GiB} for consumer:js_opt_cache`,
    `set maxCacheBytes to:${6 * GiB} for consumer:js_opt_cache`,
    'set skipUndecodable to:true for consumer:js_opt_cache',
  ]) {
    assert.ok(result.logs.includes(line), `${line}: ${result.logs}`);
  }
  assert.ok(!/set maxCache\w* to:\S+ for consumer:js_opt_refused/.test(result.logs), result.logs);
});

// maxInFlight bounds the sends in flight: a value that cannot be a bound throws at
// construction rather than leave the sends without one.
test('maxInFlight takes a positive integer and refuses anything else', () => {
  const { Producer } = require('../..');
  const cases = [
    { value: undefined, error: null },
    { value: null, error: null },
    { value: 1, error: null },
    { value: 256, error: null },
    { value: 2 ** 31 - 1, error: null },
    { value: 0, error: RangeError },
    { value: -4, error: RangeError },
    { value: 2 ** 31, error: RangeError },
    { value: 1.5, error: TypeError },
    { value: NaN, error: TypeError },
    { value: Infinity, error: TypeError },
    { value: '16', error: TypeError },
    { value: true, error: TypeError },
  ];
  for (const { value, error } of cases) {
    const make = () => new Producer('js_opt_in_flight', null, { maxInFlight: value });
    if (error === null) assert.doesNotThrow(make, String(value));
    else assert.throws(make, (err) => err instanceof error && /maxInFlight/.test(err.message), String(value));
  }
});
