'use strict';
// The bookkeeping of the fault scenarios: a ledger of every send (issued, settled, acknowledged)
// and every delivery by key, the consumer group's member processes with their unexpected exits,
// a producer that sends at a steady rate, and the table of outcomes.
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

const { tempHome, readLogs } = require('./home');

const ROOT = path.join(__dirname, '..', '..', '..');
const MEMBER_SCRIPT = path.join(__dirname, 'faults-member.js');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every send and every delivery, by key; a key names its scenario ("s3-000042").
class Ledger {
  constructor() {
    this.sends = new Map(); // key -> { scenario, issuedAt, settledAt, acked, error }
    this.deliveries = new Map(); // key -> count
  }

  issued(key, scenario) {
    const entry = { scenario, issuedAt: Date.now(), settledAt: null, acked: false, error: null };
    this.sends.set(key, entry);
    return entry;
  }

  delivered(key) {
    this.deliveries.set(key, (this.deliveries.get(key) || 0) + 1);
  }

  sendsOf(scenario) {
    return [...this.sends.entries()].filter(([, s]) => s.scenario === scenario);
  }

  // Acknowledged sends of the scenario that no member has delivered yet.
  missing(scenario) {
    return this.sendsOf(scenario)
      .filter(([key, s]) => s.acked && !this.deliveries.has(key))
      .map(([key]) => key);
  }

  // Sends of the scenario that have not settled, and those of them past the deadline.
  unsettled(scenario, deadlineMs, now = Date.now()) {
    const open = this.sendsOf(scenario).filter(([, s]) => s.settledAt === null);
    return { open: open.length, overdue: open.filter(([, s]) => now - s.issuedAt > deadlineMs).map(([k]) => k) };
  }

  summary(scenario, deadlineMs) {
    const sends = this.sendsOf(scenario);
    const prefix = `${scenario}-`;
    let consumed = 0;
    let duplicates = 0;
    for (const [key, count] of this.deliveries) {
      if (!key.startsWith(prefix)) continue;
      consumed += 1;
      duplicates += count - 1;
    }
    const errors = new Map();
    for (const [, s] of sends) {
      if (s.error) errors.set(s.error, (errors.get(s.error) || 0) + 1);
    }
    const took = sends.filter(([, s]) => s.settledAt !== null).map(([, s]) => s.settledAt - s.issuedAt);
    return {
      slowestSendMs: took.length ? Math.max(...took) : 0,
      sent: sends.length,
      acked: sends.filter(([, s]) => s.acked).length,
      failed: sends.filter(([, s]) => s.error !== null).length,
      consumed,
      lost: this.missing(scenario).length,
      duplicates,
      neverCompleted: this.unsettled(scenario, deadlineMs).overdue.length,
      errors,
    };
  }
}

// The consumer group's member processes. An exit that the scenario did not cause is a crash
// when it is by a signal (or by a non-zero code: the member only exits so on failure).
class Group {
  constructor({ nameServer, group, topic, ledger }) {
    this.env = { NAMESRV_ADDR: nameServer, FAULTS_GROUP: group, FAULTS_TOPIC: topic };
    this.ledger = ledger;
    this.members = new Map(); // name -> { child, exited, expectExit, home, stderr }
    this.homes = []; // every member's HOME, a restarted member's earlier ones included
    this.crashes = []; // { name, scenario, code, signal, stderr, logs }
    this.scenario = null; // the scenario running, for the crash record
  }

  start(name) {
    const home = tempHome(`ostrevia-faults-${name}-`);
    this.homes.push(home);
    const child = spawn(process.execPath, [MEMBER_SCRIPT], {
      cwd: ROOT,
      env: { ...process.env, HOME: home, ...this.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const member = { child, home, expectExit: false, stderr: '', started: false };
    let partial = '';
    child.stdout.on('data', (chunk) => {
      partial += chunk;
      let end;
      while ((end = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, end);
        partial = partial.slice(end + 1);
        if (line.startsWith('got ')) this.ledger.delivered(line.slice(4));
        else if (line === 'started') member.started = true;
      }
    });
    child.stderr.on('data', (chunk) => {
      member.stderr += chunk;
    });
    member.exited = new Promise((resolve) =>
      child.once('exit', (code, signal) => {
        // The exits a scenario causes: its SIGKILL, and a clean exit after SIGTERM.
        const caused =
          member.expectExit &&
          ((member.expectSignal === 'SIGKILL' && signal === 'SIGKILL') ||
            (member.expectSignal === 'SIGTERM' && code === 0));
        if (!caused) {
          this.crashes.push({
            name,
            scenario: this.scenario,
            code,
            signal,
            stderr: member.stderr.slice(-2000),
            logs: tail(readLogs(home)),
          });
        }
        resolve({ code, signal });
      }),
    );
    this.members.set(name, member);
    return member;
  }

  async untilStarted(name, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    const member = this.members.get(name);
    while (!member.started) {
      if (Date.now() > deadline) throw new Error(`member ${name} did not start within ${timeoutMs} ms: ${member.stderr}`);
      if (member.child.exitCode !== null || member.child.signalCode !== null) {
        throw new Error(`member ${name} exited before it started: ${member.stderr}`);
      }
      await sleep(50);
    }
  }

  // SIGKILL, as the scenario's own fault: not a crash.
  async kill(name) {
    const member = this.members.get(name);
    member.expectExit = true;
    member.expectSignal = 'SIGKILL';
    member.child.kill('SIGKILL');
    await member.exited;
  }

  // SIGTERM makes a member shut its consumer down; one that does not end in time is killed,
  // and that is reported (a shutdown that never returns).
  async stopAll(timeoutMs) {
    const slow = [];
    await Promise.all(
      [...this.members.entries()].map(async ([name, member]) => {
        if (member.child.exitCode !== null || member.child.signalCode !== null) return;
        member.expectExit = true;
        member.expectSignal = 'SIGTERM';
        member.child.kill('SIGTERM');
        const late = sleep(timeoutMs).then(() => 'late');
        if ((await Promise.race([member.exited, late])) === 'late') {
          slow.push(name);
          member.expectSignal = 'SIGKILL';
          member.child.kill('SIGKILL');
          await member.exited;
        }
      }),
    );
    return slow;
  }

  cleanUp() {
    for (const member of this.members.values()) {
      if (member.child.exitCode === null && member.child.signalCode === null) member.child.kill('SIGKILL');
    }
    for (const home of this.homes) fs.rmSync(home, { recursive: true, force: true });
  }
}

function tail(text, lines = 30) {
  return text.split('\n').slice(-lines).join('\n');
}

// Sends keyed messages at a steady rate: one every `intervalMs`, while fewer than `maxInFlight`
// are outstanding (a send that takes long holds its slot, so a stuck library cannot pile up
// unbounded work). Keys carry the current scenario; with no scenario set nothing is sent.
class SteadyProducer {
  constructor(producer, topic, ledger, { intervalMs, maxInFlight }) {
    Object.assign(this, { producer, topic, ledger, intervalMs, maxInFlight });
    this.scenario = null;
    this.inFlight = 0;
    this.counter = 0;
    this.timer = null;
  }

  start() {
    this.timer = setInterval(() => this.tick(), this.intervalMs);
  }

  stop() {
    clearInterval(this.timer);
  }

  tick() {
    if (!this.scenario || this.inFlight >= this.maxInFlight) return;
    const key = `${this.scenario}-${String(++this.counter).padStart(6, '0')}`;
    const entry = this.ledger.issued(key, this.scenario);
    this.inFlight += 1;
    let settle = (err) => {
      settle = () => {
        entry.error = entry.error || 'callback called twice';
      };
      this.inFlight -= 1;
      entry.settledAt = Date.now();
      if (err) entry.error = (err.message || String(err)).slice(0, 80);
      else entry.acked = true;
    };
    try {
      this.producer.send(this.topic, key, { keys: key }).then(
        () => settle(null),
        (err) => settle(err),
      );
    } catch (err) {
      settle(err);
    }
  }
}

// The table, in markdown.
function table(rows) {
  const columns = [
    ['scenario', (r) => r.name],
    ['sent', (r) => r.sent],
    ['acknowledged', (r) => r.acked],
    ['failed', (r) => r.failed],
    ['consumed', (r) => r.consumed],
    ['acknowledged, never consumed', (r) => r.lost],
    ['duplicates', (r) => r.duplicates],
    ['never completed', (r) => r.neverCompleted],
    ['crashes', (r) => r.crashes],
    ['slowest send s', (r) => (r.slowestSendMs / 1000).toFixed(1)],
    ['all consumed, s after clear', (r) => (r.drainMs / 1000).toFixed(1)],
    ['seconds', (r) => (r.ms / 1000).toFixed(1)],
  ];
  const lines = [
    `| ${columns.map(([title]) => title).join(' | ')} |`,
    `|${columns.map((_, i) => (i === 0 ? '---' : '---:')).join('|')}|`,
    ...rows.map((r) => `| ${columns.map(([, value]) => value(r)).join(' | ')} |`),
  ];
  return lines.join('\n');
}

module.exports = { Ledger, Group, SteadyProducer, table, sleep };
