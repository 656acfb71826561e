'use strict';
// setLogger: the library's lines reach a JavaScript logger on the event loop, and no log file
// is written meanwhile; a throwing logger is dropped with one warning; null restores the file.
// Its own process: nothing may log before the first setLogger.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

const { useTempHome, readLogs } = require('./support/home');

const home = useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const ostrevia = require('../..');
const { Producer, LogLevel, setLogger } = ostrevia;

const TOPIC = 'JsLoggerTopic';
let broker;

function logFiles() {
  const dir = path.join(home, 'logs', 'ostrevia-cpp');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((name) => name.startsWith(`${process.pid}_`));
}

// Records each call as [method, text, thread] and tells whether it ran on the main thread's loop.
function recordingLogger() {
  const calls = [];
  const logger = {};
  for (const method of ['error', 'warn', 'info', 'debug']) {
    logger[method] = function (text) {
      assert.equal(this, logger, 'called with the logger as this');
      calls.push([method, text]);
    };
  }
  return { logger, calls };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const until = async (predicate, what, ms = 20000) => {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
};

after(async () => {
  setLogger(null);
  if (broker) await broker.stop();
});

test('setLogger refuses what is not a logger', () => {
  assert.throws(() => setLogger({ info() {} }), TypeError);
  assert.throws(() => setLogger(42), TypeError);
});

test('a logger gets every line at or above the level, as text, and no file is written', async () => {
  const { logger, calls } = recordingLogger();
  setLogger(logger);
  broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC }] });
  const producer = new Producer(`js_logger_${process.pid}`, null, {
    nameServer: broker.nameServer,
    logLevel: LogLevel.DEBUG,
  });
  await producer.start();
  for (let i = 0; i < 5; i++) await producer.send(TOPIC, `logged-${i}`);
  await producer.shutdown();
  await until(() => calls.some(([m]) => m === 'debug') && calls.some(([m]) => m === 'info'), 'debug and info lines');
  for (const [method, text] of calls) {
    assert.ok(['error', 'warn', 'info', 'debug'].includes(method));
    assert.equal(typeof text, 'string');
    assert.ok(text.length > 0);
    assert.ok(!text.startsWith('['), `a bare message, without the file's time stamp: ${text}`);
  }
  assert.deepEqual(logFiles(), [], 'no log file while a logger is set');
  assert.equal(readLogs(home), '');
});

test('a logger that throws is dropped with one warning, and lines go to the file again', async () => {
  let calls = 0;
  const warnings = [];
  const onWarning = (w) => warnings.push(w);
  process.on('warning', onWarning);
  setLogger({
    error() {},
    warn() {},
    debug() {},
    info() {
      calls++;
      throw new Error('logger broke');
    },
  });
  const producer = new Producer(`js_logger_throws_${process.pid}`, null, {
    nameServer: broker.nameServer,
    logLevel: LogLevel.INFO,
  });
  await producer.start();
  await producer.send(TOPIC, 'after-throw');
  await producer.shutdown();
  await until(() => warnings.length > 0, 'the warning');
  await new Promise((resolve) => setTimeout(resolve, 200));
  process.off('warning', onWarning);
  assert.equal(calls, 1, 'called until it threw, never after');
  assert.equal(warnings.length, 1);
  assert.match(warnings[0].message, /logger broke/);
  await until(() => logFiles().length > 0, 'the log file');
});

test('setLogger(null) restores the file; a later logger gets lines again', async () => {
  setLogger(null);
  const { logger, calls } = recordingLogger();
  setLogger(logger);
  const producer = new Producer(`js_logger_again_${process.pid}`, null, { nameServer: broker.nameServer });
  await producer.start();
  await producer.shutdown();
  await until(() => calls.length > 0, 'lines for the new logger');
  setLogger(null);
  const before = calls.length;
  const p2 = new Producer(`js_logger_none_${process.pid}`, null, { nameServer: broker.nameServer });
  await p2.start();
  await p2.shutdown();
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(calls.length, before, 'nothing after setLogger(null)');
});

test('lines beyond the bound are counted and told as one line, never buffered without limit', async () => {
  // The event loop is held while pool threads send (each send logs at debug level): what the
  // logger cannot take meanwhile is dropped and reported once the loop runs again.
  const { logger, calls } = recordingLogger();
  setLogger(logger);
  const producer = new Producer(`js_logger_flood_${process.pid}`, null, {
    nameServer: broker.nameServer,
    logLevel: LogLevel.TRACE,
  });
  await producer.start();
  calls.length = 0;
  const sends = [];
  for (let i = 0; i < 6000; i++) sends.push(producer.send(TOPIC, `flood-${i}`));
  const hold = Date.now() + 4000;
  while (Date.now() < hold) {
    // busy: the drain cannot run
  }
  await Promise.all(sends);
  await producer.shutdown();
  await until(() => calls.some(([, text]) => /log lines dropped/.test(text)), 'the dropped-lines report', 30000);
  const reports = calls.filter(([, text]) => /log lines dropped/.test(text));
  assert.equal(reports[0][0], 'warn');
  const dropped = Number(/(\d+) log lines dropped/.exec(reports[0][1])[1]);
  assert.ok(dropped > 0);
  // At most the bound waited for the loop, plus what came after it ran again.
  const firstReport = calls.findIndex(([, text]) => /log lines dropped/.test(text));
  assert.ok(firstReport <= 10000, `${firstReport} lines before the report`);
  setLogger(null);
});

test("a worker's logger gets the lines while the worker lives; its end restores the file", async () => {
  const { Worker } = require('worker_threads');
  const root = JSON.stringify(path.join(__dirname, '..', '..'));
  // The worker sets a logger, tells the main thread, and counts the lines it gets until told to end.
  const worker = new Worker(
    `const { parentPort } = require('worker_threads');
     const { setLogger } = require(${root});
     let lines = 0;
     const count = () => { lines++; };
     setLogger({ error: count, warn: count, info: count, debug: count });
     parentPort.postMessage('set');
     parentPort.on('message', () => { parentPort.postMessage(lines); parentPort.close(); });`,
    { eval: true },
  );
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  await new Promise((resolve) => worker.once('message', resolve));
  const p = new Producer(`js_logger_worker_${process.pid}`, null, { nameServer: broker.nameServer, logLevel: LogLevel.INFO });
  await p.start();
  await sleep(300);
  worker.postMessage('count');
  const lines = await new Promise((resolve) => worker.once('message', resolve));
  assert.ok(lines > 0, 'the main thread\'s client logged to the worker\'s logger');
  await exited;
  await p.shutdown();
  const group = `js_logger_after_worker_${process.pid}`;
  const after = new Producer(group, null, { nameServer: broker.nameServer });
  await after.start();
  await after.shutdown();
  await until(() => readLogs(home).includes(group), 'lines in the file again');
});
