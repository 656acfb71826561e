'use strict';
// What a send stored, read back by pulling it over a plain socket with frames written here, so
// that a test sees the bytes the broker holds rather than what the client believes it sent.
// Brokers themselves are started with ostrevia/testing's startLocalBroker.
const net = require('net');

const PULL_TIMEOUT_MS = 10000;

const PULL_MESSAGE = 11;
const SUCCESS = 0;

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

// One pull without long polling from a broker of a LocalBroker (`broker`: its name, default the
// first): resolves to the stored records of the queue from `offset` on.
function storedRecords(localBroker, { broker, topic, queueId = 0, offset = 0, max = 1 }) {
  return pull(localBroker.brokerAddress(broker), { topic, queueId, offset, max });
}

function pull(address, { topic, queueId, offset, max }) {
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

module.exports = { storedRecords };
