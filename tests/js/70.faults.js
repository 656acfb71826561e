'use strict';
// End-to-end fault scenarios: a producer sends keyed messages at a steady rate while a consumer
// group of two member processes consumes them, and the local broker is made to misbehave, one
// scenario at a time. Whatever happens, nothing acknowledged may be lost, every send must
// settle, and no process may crash; duplicates are allowed and counted.
//
// Sends hold no thread while they wait (the library calls back when each ends), so the sends
// held in flight (at most MAX_IN_FLIGHT) need no larger work pool.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { useTempHome, readLogs } = require('./support/home');

const home = useTempHome();
const { startLocalBroker } = require('../../lib/testing');
const { Ledger, Group, SteadyProducer, table, sleep } = require('./support/faults');
const { Producer } = require('../..');

const TOPIC = 'JsFaultsTopic';
const GROUP = `js_faults_${process.pid}`;

// A send past this is one that never completed: with a 1 s send time-out, retries and route
// lookups included, a send that settles at all settles well within it.
const SEND_TIMEOUT_MS = 1000;
const SEND_DEADLINE_MS = 30000;
// After a fault clears: sending goes on this long, then every acknowledged message must be
// consumed within the drain bound (a rebalance takes up to 10 s, offsets persist every 5 s).
const AFTER_MS = 3000;
const DRAIN_MS = 50000;
const SEND_INTERVAL_MS = 25; // 40 sends a second
const MAX_IN_FLIGHT = 16;
const FAULT_MS = 5000;
const NAME_SERVER_DOWN_MS = 20000;
const COMMAND_TIMEOUT_MS = 15000;
const SHUTDOWN_BOUND_MS = 15000;

// Scenarios whose row is known to fail because of a library fault not mended yet; the table
// shows them and the test does not fail on them. Keep it empty unless a row is reported.
const EXPECTED_FAILURES = new Map();

test('fault scenarios lose nothing acknowledged, leave no call hanging and crash nothing', { timeout: 15 * 60000 }, async (t) => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-faults-data-'));
  // The broker process; an exit the scenarios did not cause is a crash.
  const brokerCrashes = [];
  const causedExits = new Set();
  let scenarioNow = 'start';
  let broker;
  const launch = async (start) => {
    const started = await start();
    started.exited.then(({ code, signal, stderr }) => {
      if (!causedExits.has(started)) brokerCrashes.push({ scenario: scenarioNow, code, signal, stderr });
    });
    broker = started;
    return started;
  };
  await launch(() => startLocalBroker({ brokers: 2, dataDir, topics: [{ name: TOPIC, readQueues: 4 }] }));
  const nameServer = broker.nameServer;
  const command = async (line) => {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`the broker did not answer "${line}" within ${COMMAND_TIMEOUT_MS} ms`)), COMMAND_TIMEOUT_MS);
    });
    try {
      const answer = await Promise.race([broker.command(line), late]);
      assert.equal(answer.ok, true, `"${line}": ${JSON.stringify(answer)}`);
      return answer;
    } finally {
      clearTimeout(timer);
    }
  };

  const ledger = new Ledger();
  const group = new Group({ nameServer, group: GROUP, topic: TOPIC, ledger });
  let producer;
  let steady;
  let brokerExit;
  let slowShutdowns = [];
  const rows = [];
  try {
    group.start('m1');
    group.start('m2');
    await Promise.all(['m1', 'm2'].map((m) => group.untilStarted(m, 20000)));
    await untilMembers(command, ['broker-a', 'broker-b'], 2);

    producer = new Producer(`${GROUP}_producer`, null, { nameServer, sendMessageTimeout: SEND_TIMEOUT_MS });
    await producer.start();
    await warmUp(producer, ledger);

    steady = new SteadyProducer(producer, TOPIC, ledger, { intervalMs: SEND_INTERVAL_MS, maxInFlight: MAX_IN_FLIGHT });
    steady.start();

    const faultOn = (target, fault) => async () => {
      await command(`fault ${target}:${fault}`);
      await sleep(FAULT_MS);
      await command(`fault ${target.split(':')[0]}:${target.split(':')[1]}:clear`);
    };
    const scenarios = [
      {
        id: 's1',
        name: 'broker-a stopped and restarted in process, same port, data kept',
        inject: async () => {
          await command('stop broker-a');
          await sleep(FAULT_MS);
          await command('restart broker-a');
        },
      },
      {
        id: 's1k',
        name: 'broker process SIGKILLed (all servers), restarted on its ports, data kept',
        inject: async () => {
          causedExits.add(broker);
          await broker.kill('SIGKILL');
          await sleep(FAULT_MS);
          // The same options on the same ports: the clients find it where it was.
          await launch(() => broker.relaunch());
        },
      },
      {
        id: 's2',
        name: 'name server down 20 s',
        inject: async () => {
          await command('stop namesrv');
          await sleep(NAME_SERVER_DOWN_MS);
          await command('restart namesrv');
        },
      },
      { id: 's3', name: 'every send answered slowly', inject: faultOn('broker-a:10', `delay:${SEND_TIMEOUT_MS + 500}`) },
      { id: 's4', name: 'send answers dropped', inject: faultOn('broker-a:10', 'drop') },
      { id: 's5', name: 'connection closed mid-frame', inject: faultOn('broker-a:-1', 'cut') },
      { id: 's6', name: 'garbage answers (frame, header not JSON)', inject: faultOn('broker-a:-1', 'garbage') },
      { id: 's6r', name: 'garbage answers (random bytes)', inject: faultOn('broker-a:-1', 'garbage:random') },
      {
        id: 's7',
        name: 'consumer SIGKILLed and restarted',
        inject: async () => {
          await group.kill('m1');
          await sleep(FAULT_MS);
          group.start('m1');
          await group.untilStarted('m1', 20000);
        },
      },
    ];

    for (const scenario of scenarios) {
      const began = Date.now();
      group.scenario = scenario.id;
      scenarioNow = scenario.id;
      steady.scenario = scenario.id;
      await sleep(1000);
      await scenario.inject();
      const cleared = Date.now();
      await sleep(AFTER_MS);
      steady.scenario = null;
      await untilSettled(ledger, scenario.id);
      await untilConsumed(ledger, scenario.id);
      const drainMs = Date.now() - cleared;
      const summary = ledger.summary(scenario.id, SEND_DEADLINE_MS);
      const crashes = [...group.crashes, ...brokerCrashes].filter((c) => c.scenario === scenario.id);
      rows.push({ ...summary, name: `${scenario.id} ${scenario.name}`, id: scenario.id, crashes: crashes.length, drainMs, ms: Date.now() - began });
      t.diagnostic(`${scenario.id}: ${JSON.stringify({ ...summary, errors: Object.fromEntries(summary.errors) })}`);
      for (const c of crashes) t.diagnostic(`${scenario.id}: ${c.name || 'broker'} exited (${c.code ?? c.signal}): ${c.stderr}`);
      for (const c of crashes) if (c.logs) console.error(`member ${c.name}'s log tail:\n${c.logs}`);
      if (summary.lost > 0) t.diagnostic(`${scenario.id}: never consumed: ${ledger.missing(scenario.id).slice(0, 20).join(' ')}`);
    }
  } finally {
    if (steady) steady.stop();
    group.scenario = 'shutdown';
    slowShutdowns = await group.stopAll(SHUTDOWN_BOUND_MS);
    if (producer) {
      const ended = await Promise.race([producer.shutdown().then(() => true, () => true), sleep(SHUTDOWN_BOUND_MS)]);
      if (!ended) slowShutdowns.push('producer');
    }
    if (broker) {
      causedExits.add(broker);
      brokerExit = await Promise.race([
        broker.kill('SIGTERM'),
        sleep(SHUTDOWN_BOUND_MS).then(() => ({ code: null, signal: 'still running' })),
      ]);
      broker.kill('SIGKILL');
    }
    group.cleanUp();
    fs.rmSync(dataDir, { recursive: true, force: true });
    // Printed whatever happened, so that a scenario that threw still shows the rows before it.
    console.log(`\n${table(rows)}\n`);
  }

  assert.deepEqual(slowShutdowns, [], `shutdown() ended within ${SHUTDOWN_BOUND_MS} ms`);
  const shutdownCrashes = group.crashes.filter((c) => c.scenario === 'shutdown');
  for (const c of shutdownCrashes) t.diagnostic(`member ${c.name} at shutdown (${c.code ?? c.signal}): ${c.stderr}`);
  assert.equal(brokerExit.signal === 'SIGTERM' || brokerExit.code === 0, true, `the broker ended with ${JSON.stringify(brokerExit)}`);
  assert.deepEqual(brokerCrashes.filter((c) => !rows.some((r) => r.id === c.scenario)), [], 'the broker process did not crash');
  assert.deepEqual(shutdownCrashes.map((c) => c.name), [], 'members ended cleanly at shutdown');

  const failures = [];
  for (const row of rows) {
    const bad = ['lost', 'neverCompleted', 'crashes'].filter((column) => row[column] !== 0);
    if (row.acked === 0) bad.push('nothing acknowledged');
    if (bad.length === 0) continue;
    const expected = EXPECTED_FAILURES.get(row.id);
    if (expected) {
      t.diagnostic(`expected failure of ${row.name} (${bad.join(', ')}): ${expected}`);
      continue;
    }
    failures.push(`${row.name}: ${bad.map((c) => `${c} ${row[c] ?? ''}`).join(', ')}`);
  }
  if (failures.length) console.error(`producer log tail:\n${readLogs(home).split('\n').slice(-40).join('\n')}`);
  assert.deepEqual(failures, [], 'every must-be-0 column is 0');
});

// Every member has sent its heartbeat to every broker.
async function untilMembers(command, brokers, count, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (const name of brokers) {
    for (;;) {
      const { consumerIds } = await command(`consumers ${name} ${GROUP}`);
      if (consumerIds.length === count) break;
      if (Date.now() > deadline) throw new Error(`${name} sees ${consumerIds.length} members of ${GROUP}, not ${count}`);
      await sleep(200);
    }
  }
}

// A new group starts each queue at its last offset, so what is sent before its queues are
// owned is never seen: send rounds of probes over every queue until a whole round arrives,
// then let the consumed offsets reach the brokers, so that a queue that changes hands later
// resumes where it was.
async function warmUp(producer, ledger, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (let round = 0; Date.now() < deadline; round++) {
    const keys = [];
    // 16 sends go round the topic's 8 queues twice.
    for (let i = 0; i < 16; i++) {
      const key = `w${round}-${i}`;
      await producer.send(TOPIC, key, { keys: key });
      keys.push(key);
    }
    const roundEnd = Date.now() + 3000;
    while (Date.now() < roundEnd && !keys.every((k) => ledger.deliveries.has(k))) await sleep(100);
    if (keys.every((k) => ledger.deliveries.has(k))) {
      await sleep(6000);
      return;
    }
  }
  throw new Error(`the group did not consume a whole round of probes within ${timeoutMs} ms`);
}

// Until every send of the scenario settled, or those still open are past the deadline.
async function untilSettled(ledger, scenario) {
  for (;;) {
    const { open, overdue } = ledger.unsettled(scenario, SEND_DEADLINE_MS);
    if (open === 0 || overdue.length === open) return;
    await sleep(200);
  }
}

async function untilConsumed(ledger, scenario) {
  const deadline = Date.now() + DRAIN_MS;
  while (ledger.missing(scenario).length > 0 && Date.now() < deadline) await sleep(200);
}
