'use strict';
// A local name server and brokers for an application's own tests: startLocalBroker() runs the
// bundled ostrevia-local-broker executable on ephemeral 127.0.0.1 ports, reads the addresses it
// prints, and drives fault injection, broker stop and restart through its standard input.
const { spawn } = require('child_process');
const fs = require('fs');

const DEFAULT_START_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 10000;
// Enough of the executable's standard error to explain a failed start.
const STDERR_KEPT = 16384;

// Request codes worth a fault in an application's test.
const RequestCode = Object.freeze({
  ANY: -1,
  SEND_MESSAGE: 10,
  PULL_MESSAGE: 11,
  QUERY_CONSUMER_OFFSET: 14,
  UPDATE_CONSUMER_OFFSET: 15,
  HEARTBEAT: 34,
  CONSUMER_SEND_MESSAGE_BACK: 36,
  GET_CONSUMER_ID_LIST_BY_GROUP: 38,
  GET_TOPIC_ROUTE_INFO: 105,
});

// Response codes a broker answers with, for injected errors.
const ResponseCode = Object.freeze({
  REQUEST_FAILED: 1,
  SYSTEM_BUSY: 2,
  FLUSH_DISK_TIMEOUT: 10,
  SLAVE_NOT_AVAILABLE: 11,
  FLUSH_SLAVE_TIMEOUT: 12,
  MESSAGE_ILLEGAL: 13,
  SERVICE_NOT_AVAILABLE: 14,
  NO_PERMISSION: 16,
  NO_TOPIC_ROUTE: 17,
});

// OSTREVIA_LOCAL_BROKER, the one built from source or the package's prebuilt one: lib/native.js.
function defaultExecutable() {
  return require('./native').brokerFile();
}

// Every child still running, killed when this process exits however it exits.
const running = new Set();
let exitHooked = false;

function killAll() {
  for (const child of running) {
    try {
      child.kill('SIGKILL');
    } catch (_) {
      // Already gone.
    }
  }
  running.clear();
}

// SIGINT and SIGTERM keep their usual effect: when no other listener handles the signal, the
// process is ended by it again once the children are gone. An application that handles the
// signal itself may still need its brokers while it shuts down: they go at exit.
function onSignal(signal) {
  if (process.listenerCount(signal) > 1) return;
  killAll();
  unhookSignals();
  process.kill(process.pid, signal);
}
const signalHandlers = { SIGINT: () => onSignal('SIGINT'), SIGTERM: () => onSignal('SIGTERM') };

function hookSignals() {
  if (!exitHooked) {
    process.on('exit', killAll);
    exitHooked = true;
  }
  for (const [signal, handler] of Object.entries(signalHandlers)) {
    if (!process.listeners(signal).includes(handler)) process.on(signal, handler);
  }
}

function unhookSignals() {
  for (const [signal, handler] of Object.entries(signalHandlers)) process.removeListener(signal, handler);
}

// A value that becomes part of one command line: no line breaks (they would start another
// command) and, where it is a field of TARGET:CODE:KIND, no colon.
function field(value, what, { colon = false } = {}) {
  const text = String(value);
  if (/[\r\n]/.test(text) || (!colon && text.includes(':')) || (!colon && /\s/.test(text)) || text === '') {
    throw new TypeError(`invalid ${what}: ${JSON.stringify(text)}`);
  }
  return text;
}

function integer(value, what, { min = -Infinity, max = Infinity } = {}) {
  if (!Number.isInteger(value) || value < min || value > max) {
    const bounds = max < Infinity ? ` from ${min} to ${max}` : min > -Infinity ? ` >= ${min}` : '';
    throw new TypeError(`${what} must be an integer${bounds}, got ${value}`);
  }
  return value;
}

function topicArgs(topic) {
  if (typeof topic === 'string') return field(topic, 'topic name');
  const parts = [field(topic.name, 'topic name')];
  if (topic.readQueues !== undefined || topic.writeQueues !== undefined || topic.perm !== undefined) {
    const read = topic.readQueues ?? 8;
    parts.push(integer(read, 'readQueues', { min: 1 }));
    parts.push(integer(topic.writeQueues ?? read, 'writeQueues', { min: 1 }));
    if (topic.perm !== undefined) parts.push(integer(topic.perm, 'perm', { min: 0 }));
  }
  return parts.join(':');
}

const port = (value, what) => integer(value, what, { min: 0, max: 65535 });

// NAME, NAME:PORT or NAME:PORT:SLAVEPORT (a slave port, 0 for an ephemeral one, adds a slave).
function brokerArgs(broker) {
  if (typeof broker === 'string') return field(broker, 'broker name');
  if (typeof broker?.name !== 'string') throw new TypeError(`a broker is a name or { name, port, slavePort }, got ${JSON.stringify(broker)}`);
  const parts = [field(broker.name, 'broker name')];
  if (broker.port !== undefined || broker.slavePort !== undefined) parts.push(port(broker.port ?? 0, 'broker port'));
  if (broker.slavePort !== undefined) parts.push(port(broker.slavePort, 'slave port'));
  return parts.join(':');
}

function commandLineArgs(options) {
  const args = ['--stdin'];
  const { brokers } = options;
  if (Array.isArray(brokers)) {
    for (const broker of brokers) args.push('--broker', brokerArgs(broker));
  } else if (brokers !== undefined) {
    args.push('--brokers', String(integer(brokers, 'brokers', { min: 1 })));
  }
  if (options.nameServerPort !== undefined) args.push('--namesrv-port', String(port(options.nameServerPort, 'nameServerPort')));
  for (const topic of options.topics || []) args.push('--topic', topicArgs(topic));
  if (options.slave) args.push('--slave');
  if (typeof options.addressService === 'number') {
    args.push(`--address-service=${port(options.addressService, 'addressService port')}`);
  } else if (options.addressService) {
    args.push('--address-service');
  }
  if (options.accessKey !== undefined || options.secretKey !== undefined) {
    if (typeof options.accessKey !== 'string' || typeof options.secretKey !== 'string') {
      throw new TypeError('accessKey and secretKey go together, both strings');
    }
    args.push('--access-key', options.accessKey, '--secret-key', options.secretKey);
  }
  if (options.dataDir !== undefined) args.push('--data-dir', String(options.dataDir));
  if (options.maxMessageSize !== undefined) {
    args.push('--max-message-size', String(integer(options.maxMessageSize, 'maxMessageSize', { min: 1 })));
  }
  if (options.delayScale !== undefined) {
    const scale = options.delayScale;
    if (typeof scale !== 'number' || !Number.isFinite(scale) || scale <= 0) {
      throw new TypeError(`delayScale must be a number above 0, got ${scale}`);
    }
    args.push('--delay-scale', String(scale));
  }
  args.push(...(options.args || []).map(String));
  return args;
}

// The fault text of the command interface: error:CODE:REMARK, delay:MS, drop, close,
// garbage[:header|:random] or cut.
function faultText(fault) {
  switch (fault && fault.kind) {
    case 'error': {
      const remark = fault.remark === undefined ? 'injected error' : String(fault.remark);
      if (/[\r\n]/.test(remark)) throw new TypeError('a fault remark holds no line break');
      return `error:${integer(fault.code, 'fault code')}:${remark}`;
    }
    case 'delay':
      return `delay:${integer(fault.ms, 'fault delay ms', { min: 0 })}`;
    case 'drop':
      return 'drop';
    case 'close':
      return 'close';
    case 'garbage':
      if (fault.bytes === undefined) return 'garbage';
      if (fault.bytes === 'header' || fault.bytes === 'random') return `garbage:${fault.bytes}`;
      throw new TypeError(`fault.bytes must be 'header' or 'random', got ${fault.bytes}`);
    case 'cut':
      return 'cut';
    default:
      throw new TypeError(
        `fault.kind must be 'error', 'delay', 'drop', 'close', 'garbage' or 'cut', got ${fault && fault.kind}`,
      );
  }
}

class LocalBroker {
  constructor(child, addresses, exited, stderrTail, options) {
    this.nameServer = addresses.nameServer;
    this.brokers = addresses.brokers;
    this.addressService = addresses.addressService ?? null;
    this.pid = child.pid;
    // Settles once the executable has ended, whoever ended it: a test tells a crash by it.
    this.exited = exited.then(({ code, signal }) => ({ code, signal, stderr: stderrTail() }));
    this._options = options;
    this._child = child;
    this._exited = exited;
    this._stderrTail = stderrTail;
    this._waiting = [];
    this._pending = '';
    this._stopping = null;
    this._ending = false;
    child.stdout.on('data', (chunk) => this._onOutput(chunk));
    exited.then(({ code, signal }) => {
      const err = new Error(`the local broker exited (${code ?? signal}): ${stderrTail()}`);
      for (const waiter of this._waiting.splice(0)) waiter.reject(err);
    });
  }

  // The broker address of `name` (default: the first broker).
  brokerAddress(name) {
    const broker = name === undefined ? this.brokers[0] : this.brokers.find((b) => b.name === name);
    if (!broker) throw new Error(`no broker named ${name}`);
    return broker.master;
  }

  // Sets a fault on `target` ('namesrv' or a broker name) for requests of `requestCode`
  // (RequestCode.ANY for every code without its own fault); it lasts until cleared, or for the
  // next `fault.times` requests only.
  fault(target, requestCode, fault) {
    const code = integer(requestCode, 'request code');
    const text = `${field(target, 'fault target')}:${code}:${faultText(fault)}`;
    if (fault.times === undefined) return this._command(`fault ${text}`);
    return this._command(`fault-times ${integer(fault.times, 'fault times', { min: 1 })} ${text}`);
  }

  clearFault(target, requestCode) {
    return this._command(`fault ${field(target, 'fault target')}:${integer(requestCode, 'request code')}:clear`);
  }

  // The name server, stopped like a broker: connections refused, its port kept.
  stopNameServer() {
    return this._command('stop namesrv');
  }

  restartNameServer() {
    return this._command('restart namesrv');
  }

  // A stopped broker refuses connections and keeps its port for its restart.
  stopBroker(name) {
    return this._command(`stop ${field(name, 'broker name')}`);
  }

  restartBroker(name) {
    return this._command(`restart ${field(name, 'broker name')}`);
  }

  createTopic(name, readQueues = 8, writeQueues = readQueues) {
    integer(readQueues, 'readQueues', { min: 1 });
    integer(writeQueues, 'writeQueues', { min: 1 });
    return this._command(`topic ${field(name, 'topic name')} ${readQueues} ${writeQueues}`);
  }

  // Sends one raw line of the executable's command interface; resolves to its JSON answer.
  command(line) {
    if (/[\r\n]/.test(String(line))) throw new TypeError('one command per call, without line breaks');
    return this._send(String(line));
  }

  // Sends `signal` to the executable (SIGKILL: every server ends at once, as in a crash, and
  // nothing is flushed); resolves as `exited` does.
  kill(signal = 'SIGKILL') {
    if (this._child.exitCode === null && this._child.signalCode === null) {
      this._holdUntilExit();
      this._child.kill(signal);
    }
    return this.exited;
  }

  // Ends this executable if it still runs (as stop() does), then starts a new one with the same
  // options on the same ports: with `dataDir` it finds the messages, topics and offsets again.
  // Resolves to the new LocalBroker.
  async relaunch() {
    await this.stop();
    const portOf = (address) => Number(address.slice(address.lastIndexOf(':') + 1));
    return startLocalBroker({
      ...this._options,
      nameServerPort: portOf(this.nameServer),
      brokers: this.brokers.map((b) => ({
        name: b.name,
        port: portOf(b.master),
        ...(b.slave ? { slavePort: portOf(b.slave) } : {}),
      })),
      ...(this.addressService ? { addressService: portOf(this.addressService) } : {}),
    });
  }

  // Ends the executable (SIGTERM, then SIGKILL after 10 s); resolves once it has exited.
  stop() {
    if (!this._stopping) {
      const child = this._child;
      if (child.exitCode === null && child.signalCode === null) {
        this._holdUntilExit();
        child.kill('SIGTERM');
      }
      let timer;
      const late = new Promise((resolve) => {
        timer = setTimeout(() => {
          child.kill('SIGKILL');
          resolve();
        }, STOP_TIMEOUT_MS);
      });
      this._stopping = Promise.race([this._exited, late]).then(() => {
        clearTimeout(timer);
        return this._exited;
      }).then(() => undefined);
    }
    return this._stopping;
  }

  // An ending executable keeps the process alive until its end has been seen (its exit and
  // the end of its output), so that a caller awaiting it is not left behind.
  _holdUntilExit() {
    this._ending = true;
    this._child.ref();
    this._child.stdout.ref();
    this._child.stderr.ref();
  }

  // A command whose answer says ok: false rejects with the executable's message.
  async _command(line) {
    const answer = await this._send(line);
    if (!answer.ok) throw new Error(`local broker refused "${line}": ${answer.message || JSON.stringify(answer)}`);
    return answer;
  }

  _send(line) {
    if (this._stopping || this._child.exitCode !== null || this._child.signalCode !== null) {
      return Promise.reject(new Error('the local broker is stopped'));
    }
    return new Promise((resolve, reject) => {
      this._waiting.push({ resolve, reject });
      // The answer must keep the process alive; an idle broker does not.
      this._child.stdout.ref();
      this._child.stdin.write(`${line}\n`);
    });
  }

  // Answers come one JSON line each, in command order.
  _onOutput(chunk) {
    this._pending += chunk;
    let end;
    while ((end = this._pending.indexOf('\n')) >= 0) {
      const line = this._pending.slice(0, end);
      this._pending = this._pending.slice(end + 1);
      const waiter = this._waiting.shift();
      if (!waiter) continue;
      try {
        waiter.resolve(JSON.parse(line));
      } catch (err) {
        waiter.reject(new Error(`unreadable answer from the local broker: ${line}`));
      }
    }
    if (this._waiting.length === 0 && !this._ending) this._child.stdout.unref();
  }
}

// Starts the executable and resolves to a LocalBroker once it listens. A broker left running
// does not keep the process alive, and is killed when the process exits.
function startLocalBroker(options = {}) {
  let args;
  try {
    args = commandLineArgs(options);
  } catch (err) {
    return Promise.reject(err);
  }
  const executable = options.executable || defaultExecutable();
  if (!fs.existsSync(executable)) {
    return Promise.reject(
      new Error(
        `no local broker executable at ${executable}: it is built with the addon ` +
          '(`npm rebuild ostrevia`, or `bash tools/build-addon.sh` in the package directory)',
      ),
    );
  }
  const startTimeout = options.startTimeoutMs ?? DEFAULT_START_TIMEOUT_MS;

  const child = spawn(executable, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  // A command written while the executable dies fails with EPIPE; its exit rejects the command.
  child.stdin.on('error', () => {});
  running.add(child);
  hookSignals();
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-STDERR_KEPT);
  });
  const stderrTail = () => stderr.trim();
  // On 'close', not 'exit': by then standard error has been read to its end.
  const exited = new Promise((resolve) => {
    child.once('close', (code, signal) => resolve({ code, signal }));
    child.once('error', (err) => {
      stderr += String(err.message);
      resolve({ code: null, signal: null });
    });
  });
  exited.then(() => {
    running.delete(child);
    if (running.size === 0) unhookSignals();
  });

  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the local broker printed no addresses within ${startTimeout} ms: ${stderrTail()}`));
    }, startTimeout);
    let started = false;
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      if (!started) reject(new Error(`the local broker exited (${code ?? signal}) before it listened: ${stderrTail()}`));
    });
    child.stdout.setEncoding('utf8');
    const onStart = (chunk) => {
      stdout += chunk;
      const end = stdout.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      child.stdout.removeListener('data', onStart);
      let addresses;
      try {
        addresses = JSON.parse(stdout.slice(0, end));
      } catch (err) {
        child.kill('SIGKILL');
        reject(new Error(`unreadable address line from the local broker: ${stdout.slice(0, end)}`));
        return;
      }
      started = true;
      child.unref();
      child.stdout.unref();
      child.stderr.unref();
      child.stdin.unref?.();
      const broker = new LocalBroker(child, addresses, exited, stderrTail, { ...options });
      broker._onOutput(stdout.slice(end + 1));
      resolve(broker);
    };
    child.stdout.on('data', onStart);
  });
}

module.exports = { startLocalBroker, LocalBroker, RequestCode, ResponseCode };
