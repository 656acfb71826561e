'use strict';
// Consumers of one group in separate processes: the queues of a topic are shared among them,
// and when one is killed the others take its queues over without losing what was sent meanwhile.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useTempHome } = require('./support/home');

useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { runChild } = require('./support/child');
const { sleep } = require('./support/consumer');
const { Producer } = require('../..');

const TOPIC = 'JsGroupTopic';
const GROUP = `js_group_${process.pid}`;
// The members' rebalance runs every 10 s; a change of membership also triggers one at once.
const REBALANCE_PERIOD_MS = 10000;
// Offsets reach the broker every 5 s.
const PERSIST_MS = 5000;

let broker;
let producer;

before(async () => {
  // A killed member's connections close, which takes it out of the group on the broker.
  broker = await startLocalBroker({ brokers: 1, topics: [{ name: TOPIC, readQueues: 8 }] });
  producer = new Producer(`${GROUP}_producer`, null, { nameServer: broker.nameServer });
  await producer.start();
});

after(async () => {
  if (producer) await producer.shutdown().catch(() => {});
  if (broker) await broker.stop();
});

// One member in a child process: prints "got <body>" for every message and acknowledges it.
function member(name, received) {
  let child;
  const exited = runChild(`
    const { PushConsumer } = require('.');
    const c = new PushConsumer(${JSON.stringify(GROUP)}, null, { nameServer: process.env.NAMESRV_ADDR });
    c.subscribe(${JSON.stringify(TOPIC)}, '*');
    c.setListener((message, ack) => { console.log('got ' + message.body); ack.done(); });
    c.start().then(() => console.log('started'));
    process.on('SIGTERM', () => c.shutdown().then(() => process.exit(0)));`, {
    env: { NAMESRV_ADDR: broker.nameServer },
    timeoutMs: 120000,
    onLine: (line, process) => {
      child = process;
      if (line.startsWith('got ')) received.push(line.slice(4));
    },
  });
  return { name, received, exited, kill: (signal) => child && child.kill(signal) };
}

async function untilMembers(count, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const { consumerIds } = await broker.command(`consumers broker-a ${GROUP}`);
    if (consumerIds.length === count) return;
    if (Date.now() > deadline) throw new Error(`the group has ${consumerIds.length} members, not ${count}`);
    await sleep(200);
  }
}

async function untilReceived(members, bodies, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  const all = () => new Set(members.flatMap((m) => m.received));
  while (!bodies.every((b) => all().has(b))) {
    if (Date.now() > deadline) {
      throw new Error(`missing: ${bodies.filter((b) => !all().has(b)).join(' ')}`);
    }
    await sleep(100);
  }
}

test('three members share 8 queues 3/3/2, and a killed one hands its queues to the others', async () => {
  const members = ['m1', 'm2', 'm3'].map((name) => member(name, []));
  try {
    await untilMembers(3);
    // Every member has rebalanced with all three in view once a rebalance period has passed.
    await sleep(REBALANCE_PERIOD_MS + 2000);

    // A send goes to the topic's queues in turn, so 16 sends put two messages in each queue.
    const first = [];
    for (let i = 0; i < 16; i++) first.push((await producer.send(TOPIC, `first-${i}`)) && `first-${i}`);
    await untilReceived(members, first, 20000);
    const shares = members.map((m) => m.received.filter((b) => b.startsWith('first-')).length);
    assert.deepEqual([...shares].sort((a, b) => a - b), [4, 6, 6], `each message once, by queue shares ${shares}`);

    // Let the consumed offsets reach the broker, then kill a member holding three queues.
    await sleep(PERSIST_MS + 1000);
    const victim = members[shares.indexOf(6)];
    victim.kill('SIGKILL');
    const survivors = members.filter((m) => m !== victim);
    const meanwhile = [];
    for (let i = 0; i < 16; i++) meanwhile.push((await producer.send(TOPIC, `meanwhile-${i}`)) && `meanwhile-${i}`);
    await untilReceived(survivors, meanwhile, REBALANCE_PERIOD_MS + 5000);
    await untilMembers(2);
  } finally {
    for (const m of members) m.kill('SIGTERM');
    await Promise.all(members.map((m) => m.exited));
  }
});
