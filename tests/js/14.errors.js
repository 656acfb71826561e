'use strict';
// Errors that say why: the library's text stays the message, err.code carries its error code
// (-1 for a send that failed after its attempts), err.cause the failure behind a retried send
// (with the broker's response code when a broker refused), err.reason and err.retriable what
// ended a send and whether sending it again may help; a "nameServer" list the library could
// not use is refused at construction.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { Producer, PushConsumer } = require('../..');

const TOPIC = 'JsErrorsTopic';
// The library's code for a failure of its own (not a broker's answer).
const CLIENT_FAILURE = -1;

let broker;
let sequence = 0;
const group = (name) => `js_err_${name}_${process.pid}_${++sequence}`;

before(async () => {
  broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC, readQueues: 1 }] });
});

after(async () => {
  if (broker) await broker.stop();
});

// The codes and messages of an error and the causes behind it, outermost first.
function chain(err) {
  const links = [];
  for (let e = err; e instanceof Error && links.length < 10; e = e.cause) {
    links.push({ code: e.code, message: e.message });
  }
  return links;
}

test('a library failure keeps its text as the message and its code as err.code', async () => {
  const p = new Producer(group('unstarted'), null, { nameServer: broker.nameServer });
  const err = await p.send(TOPIC, 'before start').then(() => null, (e) => e);
  assert.ok(err instanceof Error);
  assert.match(err.message, /,error:-1,in file <src\//);
  assert.equal(err.code, CLIENT_FAILURE);
  assert.equal(Object.keys(err).includes('cause'), false, 'no cause is made up');

  // A start refused by the library reaches the callback the same way.
  const c = new PushConsumer('DEFAULT_CONSUMER', null, { nameServer: broker.nameServer });
  c.subscribe(TOPIC, '*');
  const refused = await c.start().then(() => null, (e) => e);
  assert.ok(refused instanceof Error, 'the reserved group is refused');
  assert.equal(typeof refused.code, 'number');
  assert.equal(refused.code, CLIENT_FAILURE);
});

test('a failed send says why in reason and whether to send it again in retriable', async () => {
  const p = new Producer(group('reasons'), null, { nameServer: broker.nameServer, sendMessageTimeout: 1000 });
  const early = await p.send(TOPIC, 'before start').then(() => null, (e) => e);
  await p.start();
  await p.send(TOPIC, 'warm-up');
  const fault = (target, code, kind) => async () => broker.command(`fault ${target}:${code}:${kind}`);
  const clear = (target, code) => async () => broker.command(`fault ${target}:${code}:clear`);
  const cases = [
    { name: 'an empty body', body: '', reason: 'invalid', retriable: false },
    { name: 'a body over maxMessageSize', body: Buffer.alloc(131073), reason: 'invalid', retriable: false },
    { name: 'a blank topic', topic: '', reason: 'invalid', retriable: false },
    { name: 'a message the broker calls illegal', setUp: fault('broker-a', 10, 'error:13:illegal here'), tearDown: clear('broker-a', 10),
      reason: 'broker-refused', retriable: false, brokerCode: 13 },
    { name: 'a busy broker', setUp: fault('broker-a', 10, 'error:2:busy here'), tearDown: clear('broker-a', 10),
      reason: 'broker-refused', retriable: true, brokerCode: 2 },
    { name: 'no answer', setUp: fault('broker-a', 10, 'drop'), tearDown: clear('broker-a', 10), reason: 'timeout', retriable: true },
    { name: 'the connection closed', setUp: fault('broker-a', 10, 'close'), tearDown: clear('broker-a', 10),
      reason: 'connection-lost', retriable: true },
    { name: 'a topic the name server has no route of', topic: 'JsErrorsNoRouteTopic', setUp: fault('namesrv', 105, 'error:17:no route here'),
      tearDown: clear('namesrv', 105), reason: 'no-route', retriable: true },
    { name: 'the broker stopped', setUp: () => broker.stopBroker('broker-a'), tearDown: () => broker.restartBroker('broker-a'),
      reason: 'connect-failed', retriable: true },
  ];
  const seen = [{ name: 'before start', err: early, reason: 'shut-down', retriable: false }];
  for (const c of cases) {
    if (c.setUp) await c.setUp();
    try {
      seen.push({ ...c, err: await p.send(c.topic ?? TOPIC, c.body ?? c.name).then(() => null, (e) => e) });
    } finally {
      if (c.tearDown) await c.tearDown();
    }
  }
  await p.shutdown();
  seen.push({ name: 'after shutdown', err: await p.send(TOPIC, 'late').then(() => null, (e) => e), reason: 'shut-down', retriable: false });
  for (const c of seen) {
    assert.ok(c.err instanceof Error, `${c.name}: failed`);
    assert.deepEqual({ reason: c.err.reason, retriable: c.err.retriable, code: c.err.code }, { reason: c.reason, retriable: c.retriable, code: CLIENT_FAILURE }, c.name);
    assert.match(c.err.message, /^msg: .+,error:-1,in file <src\//, c.name);
    if (c.brokerCode !== undefined) assert.equal(c.err.cause?.code, c.brokerCode, `${c.name}: the broker's code is the cause's`);
  }
});

test('a send refused by the broker carries the broker code in its error chain', async () => {
  const REFUSAL = 14;
  const p = new Producer(group('refused'), null, { nameServer: broker.nameServer, sendMessageTimeout: 1000 });
  await p.start();
  await p.send(TOPIC, 'warm-up');
  await broker.command(`fault broker-a:10:error:${REFUSAL}:write refused here`);
  try {
    const err = await p.send(TOPIC, 'refused').then(() => null, (e) => e);
    assert.ok(err instanceof Error);
    const links = chain(err);
    const refusal = links.find((link) => link.code === REFUSAL);
    assert.ok(refusal, JSON.stringify(links));
    assert.match(refusal.message, /write refused here/);
  } finally {
    await broker.command('fault broker-a:10:clear');
    await p.shutdown();
  }
});

test('a send with the name server down has a cause that says why', async () => {
  // A port nothing listens on: every route lookup fails to connect.
  const p = new Producer(group('no_namesrv'), null, { nameServer: '127.0.0.1:1', sendMessageTimeout: 1000 });
  await p.start();
  try {
    const err = await p.send(TOPIC, 'nowhere').then(() => null, (e) => e);
    assert.ok(err instanceof Error);
    assert.match(err.message, /No route info/);
    assert.ok(err.cause instanceof Error, 'a cause');
    assert.match(err.cause.message, /connect/);
    assert.equal(typeof err.cause.code, 'number');
  } finally {
    await p.shutdown();
  }
});

test('a nameServer list the library cannot use is refused with a TypeError naming the item', () => {
  const cases = [
    { list: '127.0.0.1:9876', bad: null },
    { list: 'localhost:9876', bad: null },
    { list: '127.0.0.1:9876;127.0.0.2:9877', bad: null },
    { list: ' 127.0.0.1:1 ; ; 127.0.0.1:2 ;', bad: null },
    { list: '', bad: null },
    { list: ' ; ', bad: null },
    { list: 'not-a-host:abc', bad: 'not-a-host:abc' },
    { list: '127.0.0.1', bad: '127.0.0.1' },
    { list: ':9876', bad: ':9876' },
    { list: '127.0.0.1:0', bad: '127.0.0.1:0' },
    { list: '127.0.0.1:9876; 127.0.0.2 ;10.0.0.1:x', bad: '127.0.0.2' },
  ];
  const classes = [
    ['Producer', (options) => new Producer('js_err_ns', null, options)],
    ['PushConsumer', (options) => new PushConsumer('js_err_ns', null, options)],
  ];
  for (const [name, make] of classes) {
    for (const { list, bad } of cases) {
      const label = `${name} ${JSON.stringify(list)}`;
      if (bad === null) {
        assert.doesNotThrow(() => make({ nameServer: list }), label);
        continue;
      }
      assert.throws(
        () => make({ nameServer: list }),
        (err) => err instanceof TypeError && err.message.includes(`"${bad}"`),
        label,
      );
    }
  }
});
