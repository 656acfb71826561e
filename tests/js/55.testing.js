'use strict';
// ostrevia/testing: the local broker an application's tests start. Each fault kind fails a
// real send until cleared, on the broker or the name server it names; stop and restart of a
// broker; refused and malformed commands; and no broker outlives the process that started it,
// however that process ends.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { useTempHome, tempHome } = require('./support/home');

useTempHome();
const { Producer, SEND_OK } = require('ostrevia');
const { startLocalBroker, RequestCode, ResponseCode } = require('ostrevia/testing');
const { ROOT, run } = require('./support/sandbox');

const TOPIC = 'JsTestingTopic';
// Short, so that a dropped or late answer fails each of the producer's attempts quickly.
const SEND_TIMEOUT_MS = 300;

let broker;
let sequence = 0;
const producers = [];

// `instanceName`: a client factory of its own, which has no route cached yet.
async function startedProducer(instanceName = null) {
  const p = new Producer(`js_testing_${process.pid}_${++sequence}`, instanceName, {
    nameServer: broker.nameServer,
    sendMessageTimeout: SEND_TIMEOUT_MS,
  });
  producers.push(p);
  assert.equal(await p.start(), 0);
  return p;
}

// A process that has exited but is not yet reaped (a zombie) counts as gone.
const alive = (pid) => {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch (_) {
    return false;
  }
};

// A SIGKILL takes effect a moment after it is sent: wait for the end, within a bound.
async function gone(pid, boundMs = 5000) {
  for (const start = Date.now(); Date.now() - start < boundMs; ) {
    if (!alive(pid)) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return !alive(pid);
}

before(async () => {
  broker = await startLocalBroker({ brokers: ['broker-a'], topics: [{ name: TOPIC, readQueues: 2, writeQueues: 2 }] });
});

after(async () => {
  for (const p of producers) await p.shutdown();
  await broker?.stop();
});

test('the broker reports its addresses', async () => {
  assert.match(broker.nameServer, /^127\.0\.0\.1:\d+$/);
  assert.deepEqual(broker.brokers.map((b) => b.name), ['broker-a']);
  assert.match(broker.brokerAddress('broker-a'), /^127\.0\.0\.1:\d+$/);
  assert.equal(broker.brokerAddress(), broker.brokers[0].master);
  assert.throws(() => broker.brokerAddress('broker-z'), /no broker named broker-z/);
  const answer = await broker.command('addresses');
  assert.equal(answer.nameServer, broker.nameServer);
});

test('each fault kind fails sends until it is cleared', async (t) => {
  const producer = await startedProducer();
  assert.equal((await producer.send(TOPIC, 'before')).status, SEND_OK);
  const cases = [
    { name: 'error answer', target: 'broker-a', code: RequestCode.SEND_MESSAGE, fault: { kind: 'error', code: ResponseCode.SYSTEM_BUSY, remark: 'busy: try later' } },
    { name: 'late answer', target: 'broker-a', code: RequestCode.SEND_MESSAGE, fault: { kind: 'delay', ms: SEND_TIMEOUT_MS * 5 } },
    { name: 'no answer', target: 'broker-a', code: RequestCode.SEND_MESSAGE, fault: { kind: 'drop' } },
    { name: 'closed connection', target: 'broker-a', code: RequestCode.SEND_MESSAGE, fault: { kind: 'close' } },
    { name: 'garbage answer', target: 'broker-a', code: RequestCode.SEND_MESSAGE, fault: { kind: 'garbage' } },
    { name: 'random bytes', target: 'broker-a', code: RequestCode.SEND_MESSAGE, fault: { kind: 'garbage', bytes: 'random' } },
    { name: 'answer cut mid-frame', target: 'broker-a', code: RequestCode.SEND_MESSAGE, fault: { kind: 'cut' } },
    { name: 'every request code', target: 'broker-a', code: RequestCode.ANY, fault: { kind: 'close' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      assert.equal((await broker.fault(c.target, c.code, c.fault)).ok, true);
      try {
        await assert.rejects(producer.send(TOPIC, `during ${c.name}`), Error);
      } finally {
        await broker.clearFault(c.target, c.code);
      }
      assert.equal((await producer.send(TOPIC, `after ${c.name}`)).status, SEND_OK);
    });
  }
});

test('a counted fault applies to that many requests, then clears itself', async () => {
  const producer = await startedProducer();
  // One retry-free attempt per send: each send meets the fault once while it lasts.
  assert.equal(
    (await broker.fault('broker-a', RequestCode.SEND_MESSAGE, { kind: 'error', code: ResponseCode.SYSTEM_BUSY, times: 2 })).ok,
    true,
  );
  const outcomes = [];
  for (let i = 0; i < 4; i++) {
    outcomes.push(await producer.send(TOPIC, `counted ${i}`).then(() => 'ok', () => 'failed'));
  }
  assert.equal(outcomes.filter((o) => o === 'failed').length <= 2, true, outcomes.join());
  assert.deepEqual(outcomes.slice(-2), ['ok', 'ok']);
  assert.throws(() => broker.fault('broker-a', RequestCode.SEND_MESSAGE, { kind: 'drop', times: 0 }), TypeError);
});

test('a stopped name server fails the route lookup of a new producer until restarted', async () => {
  await broker.stopNameServer();
  try {
    const producer = await startedProducer(`js_testing_nsdown_${process.pid}`);
    await assert.rejects(producer.send(TOPIC, 'no name server'), Error);
  } finally {
    await broker.restartNameServer();
  }
  const producer = await startedProducer(`js_testing_nsup_${process.pid}`);
  assert.equal((await producer.send(TOPIC, 'name server back')).status, SEND_OK);
});

test('a name server fault fails the route lookup of a new producer', async () => {
  await broker.fault('namesrv', RequestCode.GET_TOPIC_ROUTE_INFO, { kind: 'error', code: ResponseCode.REQUEST_FAILED });
  try {
    const producer = await startedProducer(`js_testing_fresh_${process.pid}`);
    await assert.rejects(producer.send(TOPIC, 'no route'), Error);
  } finally {
    await broker.clearFault('namesrv', RequestCode.GET_TOPIC_ROUTE_INFO);
  }
  const producer = await startedProducer();
  assert.equal((await producer.send(TOPIC, 'routed')).status, SEND_OK);
});

test('a stopped broker fails sends and serves again once restarted', async () => {
  const producer = await startedProducer();
  assert.equal((await producer.send(TOPIC, 'up')).status, SEND_OK);
  await broker.stopBroker('broker-a');
  try {
    await assert.rejects(producer.send(TOPIC, 'down'), Error);
  } finally {
    await broker.restartBroker('broker-a');
  }
  assert.equal((await producer.send(TOPIC, 'up again')).status, SEND_OK);
});

test('refused commands reject, and values that would break the command line are refused before sending', async () => {
  await assert.rejects(broker.stopBroker('broker-z'), /local broker refused "stop broker-z"/);
  const bad = [
    () => broker.fault('broker-a', 10, { kind: 'error', code: 2, remark: 'two\nlines' }),
    () => broker.fault('broker-a\nquit', 10, { kind: 'drop' }),
    () => broker.fault('broker-a:11', 10, { kind: 'drop' }),
    () => broker.fault('broker-a', 10.5, { kind: 'drop' }),
    () => broker.fault('broker-a', 10, { kind: 'slow' }),
    () => broker.fault('broker-a', 10, { kind: 'delay', ms: -1 }),
    () => broker.stopBroker('broker-a restart'),
    () => broker.command('addresses\nquit'),
    () => broker.createTopic('T', 0),
  ];
  for (const [i, call] of bad.entries()) assert.throws(call, TypeError, `case ${i}`);
  // Still serving: none of them reached the executable.
  assert.equal((await broker.command('addresses')).nameServer, broker.nameServer);
});

test('options that cannot become flags are refused, and a failed start says why', async () => {
  await assert.rejects(startLocalBroker({ brokers: 0 }), TypeError);
  await assert.rejects(startLocalBroker({ topics: ['a b'] }), TypeError);
  await assert.rejects(startLocalBroker({ accessKey: 'only-one' }), TypeError);
  await assert.rejects(startLocalBroker({ args: ['--no-such-flag'] }), /exited \(2\) before it listened: unknown option --no-such-flag/);
  await assert.rejects(startLocalBroker({ executable: path.join(ROOT, 'no-such-file') }), /npm rebuild ostrevia/);
  const refused = [
    { nameServerPort: 65536 },
    { nameServerPort: -1 },
    { brokers: [{ name: 'broker-a', port: 1.5 }] },
    { brokers: [{ name: 'broker-a', slavePort: 70000 }] },
    { brokers: [{ port: 4000 }] },
    { brokers: [null] },
    { addressService: 65536 },
    { delayScale: 0 },
    { delayScale: Infinity },
    { delayScale: '0.001' },
  ];
  for (const options of refused) await assert.rejects(startLocalBroker(options), TypeError, JSON.stringify(options));
});

test('stop ends the executable, twice is harmless, and later commands reject', async () => {
  const other = await startLocalBroker({ brokers: 1 });
  assert.ok(alive(other.pid));
  await other.stop();
  await other.stop();
  assert.equal(alive(other.pid), false);
  await assert.rejects(other.command('addresses'), /stopped/);
  const exit = await other.exited;
  assert.deepEqual({ code: exit.code, signal: exit.signal }, { code: 0, signal: null });
  assert.match(exit.stderr, /stopping on signal/);
});

test('delayScale reaches the executable as its time-scale flag', async () => {
  // What the scale changes (how soon a sent-back message comes again) is the consumer tests' concern.
  const scaled = await startLocalBroker({ brokers: 1, delayScale: 0.001 });
  try {
    const argv = fs.readFileSync(`/proc/${scaled.pid}/cmdline`, 'utf8').split('\0');
    assert.equal(argv[argv.indexOf('--delay-scale') + 1], '0.001', argv.join(' '));
  } finally {
    await scaled.stop();
  }
});

test('kill ends every server at once, and relaunch starts them again on their ports with their store', async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-js-relaunch-'));
  const started = [];
  let producer;
  try {
    const first = await startLocalBroker({
      brokers: 1, slave: true, addressService: true, dataDir, topics: [{ name: TOPIC, readQueues: 1 }],
    });
    started.push(first);
    const addresses = (b) => ({ nameServer: b.nameServer, brokers: b.brokers, addressService: b.addressService });
    producer = new Producer(`js_testing_relaunch_${process.pid}`, null, { nameServer: first.nameServer, sendMessageTimeout: 3000 });
    await producer.start();
    const before = await producer.send(TOPIC, 'before the crash');

    const killing = first.kill();
    // Dead, but its end not yet seen here: a command written now meets a closed pipe.
    for (const deadline = Date.now() + 5000; alive(first.pid) && Date.now() < deadline; );
    await assert.rejects(first.command('addresses'), /exited \(SIGKILL\)/);
    const killed = await killing;
    assert.deepEqual({ code: killed.code, signal: killed.signal }, { code: null, signal: 'SIGKILL' });
    assert.equal(await gone(first.pid), true);
    await assert.rejects(first.command('addresses'), /stopped/);

    const second = await first.relaunch();
    started.push(second);
    assert.notEqual(second.pid, first.pid);
    assert.deepEqual(addresses(second), addresses(first));
    // The producer finds the broker where it was, and the queue goes on from the kept store.
    const after = await producer.send(TOPIC, 'after the relaunch');
    assert.equal(after.offset, before.offset + 1);

    // A running one is stopped first.
    const third = await second.relaunch();
    started.push(third);
    const stopped = await second.exited;
    assert.deepEqual({ code: stopped.code, signal: stopped.signal }, { code: 0, signal: null });
    assert.deepEqual(addresses(third), addresses(first));
    assert.equal((await third.command('addresses')).nameServer, first.nameServer);
  } finally {
    await producer?.shutdown();
    for (const b of started) await b.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});

test('no broker outlives the process that started it', async (t) => {
  // The child starts a broker, prints its pid, then ends in the way of the case.
  const ends = [
    { name: 'the script ends without stop()', end: '', signal: null, code: 0 },
    { name: 'process.exit()', end: 'process.exit(3);', signal: null, code: 3 },
    { name: 'an uncaught exception', end: "setImmediate(() => { throw new Error('boom'); });", signal: null, code: 1 },
    { name: 'SIGINT', end: "setInterval(() => {}, 1000); process.kill(process.pid, 'SIGINT');", signal: 'SIGINT', code: null },
    { name: 'SIGTERM', end: "setInterval(() => {}, 1000); process.kill(process.pid, 'SIGTERM');", signal: 'SIGTERM', code: null },
    // No handler runs: the broker sees its standard input end.
    { name: 'SIGKILL', end: "setInterval(() => {}, 1000); process.kill(process.pid, 'SIGKILL');", signal: 'SIGKILL', code: null },
  ];
  for (const c of ends) {
    await t.test(c.name, async () => {
      const script = `
        const { startLocalBroker } = require('ostrevia/testing');
        startLocalBroker({ brokers: 1 }).then((b) => { console.log('pid ' + b.pid); ${c.end} });`;
      const result = await run(process.execPath, ['-e', script], { env: { HOME: tempHome('ostrevia-js-child-') }, timeoutMs: 30000 });
      assert.equal(result.signal, c.signal, result.stderr);
      assert.equal(result.code, c.code, result.stderr);
      const pid = Number(/pid (\d+)/.exec(result.stdout)?.[1]);
      assert.ok(pid > 0, result.stdout + result.stderr);
      assert.ok(await gone(pid), `broker ${pid} still running`);
    });
  }
});

test('a SIGINT listener of the application keeps the signal and the broker to itself until exit', async () => {
  const script = `
    const { startLocalBroker } = require('ostrevia/testing');
    process.on('SIGINT', () => console.log('app handled SIGINT'));
    startLocalBroker({ brokers: 1 }).then(async (b) => {
      console.log('pid ' + b.pid);
      process.kill(process.pid, 'SIGINT');
      await new Promise((resolve) => setTimeout(resolve, 200));
      // The application's own shutdown may still use the broker.
      const answer = await b.command('addresses');
      console.log(answer.nameServer === b.nameServer ? 'still running' : 'broker gone');
    });`;
  const result = await run(process.execPath, ['-e', script], { env: { HOME: tempHome('ostrevia-js-child-') }, timeoutMs: 30000 });
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /app handled SIGINT/);
  assert.match(result.stdout, /still running/);
  const pid = Number(/pid (\d+)/.exec(result.stdout)?.[1]);
  assert.ok(await gone(pid), `broker ${pid} outlived the script`);
});
