'use strict';
// Starts the local broker executable on ephemeral 127.0.0.1 ports for a test file, and reads
// what a send stored by pulling it back over a plain socket, so that a test sees the bytes
// the broker holds rather than what the client believes it sent.
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

const ROOT = path.join(__dirname, '..', '..', '..');
const CANDIDATES = [
  process.env.OSTREVIA_LOCAL_BROKER,
  path.join(ROOT, 'build', 'Release', 'ostrevia-local-broker'),
].filter(Boolean);

const START_TIMEOUT_MS = 15000;
const STOP_TIMEOUT_MS = 10000;
const PULL_TIMEOUT_MS = 10000;

const PULL_MESSAGE = 11;
const SUCCESS = 0;

function brokerExecutable() {
  const found = CANDIDATES.find((file) => fs.existsSync(file));
  if (!found) {
    throw new Error(`no local broker executable (looked for ${CANDIDATES.join(', ')}); run npm install`);
  }
  return found;
}

const running = new Set();
// A test file that dies halfway must not leave brokers behind.
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// Resolves to { nameServer, brokers: [{ name, master }], stop(), pull(), command() } once the
// broker has printed its addresses. command(line) sends one --stdin command (docs/LOCAL_BROKER.md)
// and resolves to its JSON answer; it is there only when `args` holds "--stdin".
function startBroker(args = []) {
  const withCommands = args.includes('--stdin');
  const child = spawn(brokerExecutable(), args, { stdio: [withCommands ? 'pipe' : 'ignore', 'pipe', 'pipe'] });
  running.add(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  exited.then(() => running.delete(child));

  return new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`local broker printed no addresses within ${START_TIMEOUT_MS} ms: ${stderr}`));
    }, START_TIMEOUT_MS);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`local broker exited (${code ?? signal}) before printing its addresses: ${stderr}`));
    });
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const end = stdout.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      child.stdout.removeAllListeners('data');
      const addresses = JSON.parse(stdout.slice(0, end));
      const answers = commandAnswers(child, stdout.slice(end + 1));
      resolve({
        nameServer: addresses.nameServer,
        brokers: addresses.brokers,
        stop: () => stop(child, exited),
        pull: (query) => pull(addresses.brokers[0].master, query),
        command: withCommands ? (line) => answers(line) : undefined,
      });
    });
  });
}

// Commands are answered one JSON line each, in order.
function commandAnswers(child, rest) {
  let pending = rest;
  const waiting = [];
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    let end;
    while ((end = pending.indexOf('\n')) >= 0 && waiting.length > 0) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      waiting.shift()(JSON.parse(line));
    }
  });
  return (line) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(`${line}\n`);
    });
}

async function stop(child, exited) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => {
      child.kill('SIGKILL');
      resolve();
    }, STOP_TIMEOUT_MS);
  });
  await Promise.race([exited, late]);
  clearTimeout(timer);
  return exited;
}

function frame(code, extFields) {
  const header = Buffer.from(
    `${JSON.stringify({ code, extFields, flag: 0, language: 'CPP', opaque: 1, remark: '', version: 63 })}\n`,
  );
  const prefix = Buffer.alloc(8);
  prefix.writeUInt32BE(4 + header.length, 0);
  prefix.writeUInt32BE(header.length, 4);
  return Buffer.concat([prefix, header]);
}

// The properties string: name \x01 value, pairs separated by \x02.
function parseProperties(text) {
  const properties = {};
  for (const pair of text.split('\x02')) {
    if (!pair) continue;
    const cut = pair.indexOf('\x01');
    properties[pair.slice(0, cut)] = pair.slice(cut + 1);
  }
  return properties;
}

// Stored records as a pull answer lays them out, one after another.
function parseRecords(body) {
  const records = [];
  let at = 0;
  while (at + 88 <= body.length) {
    const size = body.readInt32BE(at);
    const bodyLength = body.readInt32BE(at + 84);
    let cursor = at + 88;
    const payload = body.subarray(cursor, cursor + bodyLength);
    cursor += bodyLength;
    const topicLength = body.readUInt8(cursor);
    const topic = body.toString('latin1', cursor + 1, cursor + 1 + topicLength);
    cursor += 1 + topicLength;
    const propertiesLength = body.readUInt16BE(cursor);
    const properties = parseProperties(body.toString('utf8', cursor + 2, cursor + 2 + propertiesLength));
    records.push({
      topic,
      queueId: body.readInt32BE(at + 12),
      queueOffset: Number(body.readBigInt64BE(at + 20)),
      sysFlag: body.readInt32BE(at + 36),
      body: Buffer.from(payload),
      properties,
    });
    at += size;
  }
  return records;
}

// One pull without long polling: resolves to the stored records from `offset` on.
function pull(address, { topic, queueId = 0, offset = 0, max = 1 }) {
  const [host, port] = address.split(':');
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port: Number(port) });
    let received = Buffer.alloc(0);
    const fail = (err) => {
      socket.destroy();
      reject(err);
    };
    socket.setTimeout(PULL_TIMEOUT_MS, () => fail(new Error(`no pull answer from ${address}`)));
    socket.on('error', fail);
    socket.on('connect', () => {
      socket.write(
        frame(PULL_MESSAGE, {
          consumerGroup: 'js_test_inspector',
          topic,
          queueId: String(queueId),
          queueOffset: String(offset),
          maxMsgNums: String(max),
          sysFlag: '0',
          commitOffset: '0',
          suspendTimeoutMillis: '0',
          subscription: '*',
          subVersion: '0',
        }),
      );
    });
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (received.length < 4 || received.length < 4 + received.readUInt32BE(0)) return;
      socket.end();
      const headerLength = received.readUInt32BE(4);
      const header = JSON.parse(received.toString('utf8', 8, 8 + headerLength));
      if (header.code !== SUCCESS) {
        reject(new Error(`pull answered ${header.code}: ${header.remark}`));
        return;
      }
      resolve(parseRecords(received.subarray(8 + headerLength, 4 + received.readUInt32BE(0))));
    });
  });
}

module.exports = { startBroker, brokerExecutable };
