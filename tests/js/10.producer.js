'use strict';
// Producer against the local broker: construction and options, what a send stores on the
// broker (read back by a raw pull), the callback and Promise forms, refusals, and the
// lifetime of the process around a producer (exit, collection).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const path = require('path');

const { useTempHome, tempHome, readLogs } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { storedRecords } = require('./support/broker');
const { Producer } = require('../..');

const ROOT = path.join(__dirname, '..', '..');
// One queue on one broker: the offset a send reports names the record to pull back.
const TOPIC = 'JsProducerTopic';
const CHILD_TIMEOUT_MS = 30000;

let broker;
let sequence = 0;
const live = [];

const uniqueGroup = (name) => `js_${name}_${process.pid}_${++sequence}`;

function producer(name, options = {}) {
  const p = new Producer(uniqueGroup(name), null, { nameServer: broker.nameServer, ...options });
  live.push(p);
  return p;
}

async function startedProducer(name, options) {
  const p = producer(name, options);
  assert.equal(await p.start(), 0);
  return p;
}

// The callback's arguments, all of them.
function sendWithCallback(p, ...args) {
  return new Promise((resolve) => p.send(...args, (...results) => resolve(results)));
}

async function storedAt(offset) {
  const [record] = await storedRecords(broker, { topic: TOPIC, offset });
  assert.ok(record, `no record at offset ${offset}`);
  assert.equal(record.queueOffset, offset);
  return record;
}

// Runs `script` in a fresh node with its own HOME; a process that does not end within the
// bound is killed and reported as such.
function runChild(script, { nodeArgs = [], env = {} } = {}) {
  const home = tempHome('ostrevia-js-child-');
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [...nodeArgs, '-e', script], {
      cwd: ROOT,
      env: { ...process.env, HOME: home, NAMESRV_ADDR: broker.nameServer, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, CHILD_TIMEOUT_MS);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, timedOut, stdout, stderr, logs: readLogs(home) });
    });
  });
}

function assertCleanExit(result) {
  assert.equal(result.timedOut, false, `did not exit by itself: ${result.stdout}${result.stderr}`);
  assert.deepEqual({ code: result.code, signal: result.signal }, { code: 0, signal: null }, result.stderr);
}

before(async () => {
  broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC, readQueues: 1 }] });
});

after(async () => {
  await Promise.all(live.map((p) => p.shutdown().catch(() => {})));
  if (broker) await broker.stop();
});

describe('construction', () => {
  test('called without new, Producer returns a new instance', () => {
    const argumentLists = [[uniqueGroup('plain'), null, {}], [uniqueGroup('bare')], [uniqueGroup('nulls'), null, null]];
    for (const args of argumentLists) {
      const first = Producer(...args);
      const second = Producer(...args);
      assert.ok(first instanceof Producer, JSON.stringify(args));
      assert.notEqual(first, second);
    }
  });

  test('a string groupName replaces the group given to the constructor; any other type is skipped', async () => {
    const held = uniqueGroup('held');
    await startedProducer('holder', { groupName: held });
    const duplicate = `msg: The producer group[${held}] has been created before, specify another name please.`;
    const cases = [
      { name: 'groupName names the held group', group: uniqueGroup('other'), groupName: held, taken: true },
      { name: 'a number groupName keeps the held group', group: held, groupName: 42, taken: true },
      { name: 'groupName names a free group', group: held, groupName: uniqueGroup('free'), taken: false },
    ];
    for (const c of cases) {
      const p = new Producer(c.group, null, { nameServer: broker.nameServer, groupName: c.groupName });
      live.push(p);
      if (c.taken) {
        await assert.rejects(p.start(), (err) => err instanceof Error && err.message.startsWith(duplicate), c.name);
      } else {
        assert.equal(await p.start(), 0, c.name);
      }
    }
  });

  test('a numeric logLevel sets the level; a string one is ignored', async () => {
    const cases = [
      { logLevel: 5, debugLines: true },
      { logLevel: '5', debugLines: false },
    ];
    for (const c of cases) {
      const result = await runChild(`
        const { Producer } = require('.');
        (async () => {
          const p = new Producer('js_log_level', null, { nameServer: process.env.NAMESRV_ADDR, logLevel: ${JSON.stringify(c.logLevel)} });
          await p.start();
          await p.send(${JSON.stringify(TOPIC)}, 'level');
          await p.shutdown();
        })();`);
      assertCleanExit(result);
      assert.match(result.logs, /\(info\):/, 'the log was written');
      assert.equal(/\(debug\):/.test(result.logs), c.debugLines, `logLevel ${JSON.stringify(c.logLevel)}`);
    }
  });
});

describe('send', () => {
  let p;
  before(async () => {
    p = await startedProducer('sender');
  });

  test('the broker stores the body bytes, tags and keys as the send gave them', async () => {
    const cases = [
      { name: 'Buffer with a zero byte', body: Buffer.from('a\0b'), stored: Buffer.from('a\0b') },
      { name: 'string ends at U+0000', body: 'a\u0000b', stored: Buffer.from('a') },
      { name: 'string as UTF-8', body: 'h\u00e9llo \u20ac', stored: Buffer.from('h\u00e9llo \u20ac', 'utf8') },
      { name: 'lone surrogate as U+FFFD', body: '\ud800x', stored: Buffer.from([0xef, 0xbf, 0xbd, 0x78]) },
      { name: 'Uint8Array bytes', body: new Uint8Array([0, 255, 0]), stored: Buffer.from([0, 255, 0]) },
      { name: 'string tags and keys', body: 'k', options: { tags: 'tagA', keys: 'key-1' }, tags: 'tagA', keys: 'key-1' },
      { name: 'number tags and keys are skipped', body: 'n', options: { tags: 5, keys: 7 } },
      { name: 'null options', body: 'o', options: null },
    ];
    for (const c of cases) {
      const results = await sendWithCallback(p, TOPIC, c.body, c.options);
      assert.equal(results.length, 4, c.name);
      const [err, status, msgId, offset] = results;
      assert.equal(err, undefined, c.name);
      assert.equal(status, 0, c.name);
      assert.match(msgId, /^[0-9A-F]{32}$/, c.name);
      assert.equal(typeof offset, 'number', c.name);

      const record = await storedAt(offset);
      assert.deepEqual(record.body, c.stored ?? Buffer.from(c.body), c.name);
      assert.equal(record.properties.UNIQ_KEY, msgId, c.name);
      assert.equal(record.properties.TAGS, c.tags, c.name);
      assert.equal(record.properties.KEYS, c.keys, c.name);
    }
  });

  test('without a callback send resolves {status, msgId, offset}; send(topic, body, callback) calls back', async () => {
    const first = await p.send(TOPIC, 'promise');
    const second = await p.send(TOPIC, 'promise with options', { tags: 'p' });
    const [err, status, msgId, offset] = await new Promise((resolve) =>
      p.send(TOPIC, 'callback in third place', (...results) => resolve(results)),
    );
    assert.equal(err, undefined);
    assert.deepEqual([first.status, second.status, status], [0, 0, 0]);
    assert.deepEqual([second.offset, offset], [first.offset + 1, first.offset + 2]);
    assert.equal((await storedAt(first.offset)).properties.UNIQ_KEY, first.msgId);
    assert.equal((await storedAt(offset)).properties.UNIQ_KEY, msgId);
  });

  test('a bad body or topic throws at the call and sends nothing', async () => {
    const before = await p.send(TOPIC, 'before');
    const cases = [
      { name: 'undefined body', args: [TOPIC, undefined], error: TypeError },
      { name: 'null body', args: [TOPIC, null], error: TypeError },
      { name: 'number body', args: [TOPIC, 42], error: TypeError },
      { name: 'object body', args: [TOPIC, { body: 'x' }], error: TypeError },
      { name: 'array body', args: [TOPIC, ['x']], error: TypeError },
      { name: 'Symbol topic', args: [Symbol('topic'), 'x'], error: TypeError },
      { name: 'throwing tags getter', args: [TOPIC, 'x', { get tags() { throw new RangeError('tags'); } }], error: RangeError },
    ];
    for (const c of cases) {
      let calledBack = false;
      assert.throws(() => p.send(...c.args, {}, () => (calledBack = true)), c.error, `${c.name}, callback`);
      assert.throws(() => p.send(...c.args), c.error, `${c.name}, Promise`);
      assert.equal(calledBack, false, c.name);
    }
    const afterwards = await p.send(TOPIC, 'after');
    assert.equal(afterwards.offset, before.offset + 1, 'nothing was stored in between');
  });

  test('a Buffer over 2147483647 bytes is a RangeError', (t) => {
    let huge;
    try {
      huge = Buffer.allocUnsafeSlow(2 ** 31);
    } catch {
      t.skip('cannot allocate 2 GiB here');
      return;
    }
    assert.throws(() => p.send(TOPIC, huge, {}, () => {}), RangeError);
  });
});

describe('lifecycle', () => {
  test('start and shutdown resolve 0 without a callback and call back (undefined, 0) with one', async () => {
    const viaPromise = producer('promise_lifecycle');
    assert.equal(await viaPromise.start(), 0);
    assert.equal(await viaPromise.shutdown(), 0);
    const viaCallback = producer('callback_lifecycle');
    const call = (method) => new Promise((resolve) => viaCallback[method]((...results) => resolve(results)));
    assert.deepEqual(await call('start'), [undefined, 0]);
    assert.deepEqual(await call('shutdown'), [undefined, 0]);
  });

  test('send before start and after shutdown calls back with the library Error alone', async () => {
    const group = uniqueGroup('refused');
    const p = new Producer(group, null, { nameServer: broker.nameServer });
    live.push(p);
    const form = /^msg: .+,error:-1,in file <src\/[\w/]+> line:\d+$/;

    const early = await sendWithCallback(p, TOPIC, 'early', {});
    assert.equal(early.length, 1);
    assert.ok(early[0] instanceof Error);
    assert.match(early[0].message, form);
    assert.ok(early[0].message.startsWith(`msg: The producer group[${group}] is not started`), early[0].message);
    await assert.rejects(p.send(TOPIC, 'early'), { message: early[0].message });

    await p.start();
    await p.send(TOPIC, 'while running');
    await p.shutdown();

    const late = await sendWithCallback(p, TOPIC, 'late', {});
    assert.equal(late.length, 1);
    assert.ok(late[0] instanceof Error);
    assert.match(late[0].message, form);
    assert.ok(late[0].message.startsWith(`msg: The producer group[${group}] has been shut down`), late[0].message);
    // A shut-down producer stays shut down.
    await p.start();
    await assert.rejects(p.send(TOPIC, 'restarted'), { message: late[0].message });
  });

  test('setSessionCredentials returns 0 and signs the requests', async () => {
    const signed = await startLocalBroker({ brokers: 1, accessKey: 'js-ak', secretKey: 'js-sk' });
    try {
      const cases = [
        { secret: 'js-sk', accepted: true },
        { secret: 'wrong', accepted: false },
      ];
      for (const c of cases) {
        const p = new Producer(uniqueGroup('signed'), null, { nameServer: signed.nameServer, sendMessageTimeout: 2000 });
        live.push(p);
        assert.equal(p.setSessionCredentials('js-ak', c.secret, 'JS'), 0);
        await p.start();
        if (c.accepted) {
          assert.equal((await p.send('JsSignedTopic', 'signed')).status, 0);
        } else {
          await assert.rejects(p.send('JsSignedTopic', 'signed'), Error);
        }
        await p.shutdown();
      }
    } finally {
      await signed.stop();
    }
  });

  test('a script exits by itself after using and dropping a producer', async () => {
    const cases = [
      { name: 'started, sent, shut down', steps: 'await p.start(); await p.send(topic, "x"); await p.shutdown();' },
      { name: 'never started', steps: '' },
      { name: 'started and sent, never shut down', steps: 'await p.start(); await p.send(topic, "x");' },
    ];
    for (const c of cases) {
      const result = await runChild(`
        const { Producer } = require('.');
        const topic = ${JSON.stringify(TOPIC)};
        (async () => {
          let p = new Producer('js_at_exit', null, { nameServer: process.env.NAMESRV_ADDR });
          ${c.steps}
          p = null;
          console.log('done');
        })().catch((err) => { console.error(err); process.exitCode = 1; });`);
      assertCleanExit(result);
      assert.equal(result.stdout, 'done\n', c.name);
    }
  });

  test('collecting a producer that was never shut down shuts it down without a crash', async () => {
    const cases = [
      { name: 'started', steps: 'await p.start(); await p.send(topic, "x");', shutdownLogged: true },
      { name: 'never started', steps: '', shutdownLogged: false },
    ];
    for (const c of cases) {
      const result = await runChild(
        `
        const { Producer } = require('.');
        const topic = ${JSON.stringify(TOPIC)};
        const collected = new FinalizationRegistry(() => console.log('collected'));
        async function use() {
          const p = new Producer('js_collected', null, { nameServer: process.env.NAMESRV_ADDR });
          collected.register(p, 'producer');
          ${c.steps}
        }
        (async () => {
          await use();
          // Bounded: the wrapper is unreachable once use() has returned.
          for (let i = 0; i < 50; i++) {
            global.gc();
            await new Promise((resolve) => setImmediate(resolve));
          }
        })();`,
        { nodeArgs: ['--expose-gc'] },
      );
      assertCleanExit(result);
      assert.equal(result.stdout, 'collected\n', c.name);
      assert.equal(result.logs.includes('DefaultMQProducer shutdown'), c.shutdownLogged, c.name);
    }
  });
});
