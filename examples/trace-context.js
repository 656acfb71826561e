'use strict';
// W3C trace context from a send to its listener, with no tracing library: each send carries a
// "traceparent" user property (version-traceid-spanid-flags), the listener continues the trace
// with a span of its own. The diagnostics channels time each send and tell each delivery's
// hand-off delay, as a tracer's instrumentation would read them.
// NAMESRV_ADDR names the name server (tools/run-example.sh starts a local one and sets it).
const crypto = require('crypto');
const diagnostics = require('diagnostics_channel');
const { Producer, PushConsumer } = require('ostrevia');

const TOPIC = 'ExampleTopic';
const COUNT = 3;
const RECEIVE_TIMEOUT_MS = 30000;

const hex = (bytes) => crypto.randomBytes(bytes).toString('hex');

// A new span: of the given trace, or of a new one.
function traceparent(traceId = hex(16)) {
  return `00-${traceId}-${hex(8)}-01`;
}

function parse(header) {
  const m = /^00-([0-9a-f]{32})-([0-9a-f]{16})-([0-9a-f]{2})$/.exec(header || '');
  return m ? { traceId: m[1], spanId: m[2], flags: m[3] } : null;
}

async function main() {
  const nameServer = process.env.NAMESRV_ADDR || '127.0.0.1:9876';
  const consumer = new PushConsumer('example_trace_group', null, { nameServer });
  const producer = new Producer('example_trace_producer', null, { nameServer });

  // What an instrumentation would subscribe to: one callback per send and per delivery.
  const sendTrace = {
    start() {},
    end() {},
    asyncStart() {},
    asyncEnd(ctx) {
      if (!ctx.error) {
        console.log(`send to ${ctx.topic} took ${ctx.duration.toFixed(1)} ms, stored by ${ctx.broker} ` +
                    `after ${ctx.attempts} attempt(s) (msgId ${ctx.msgId})`);
      }
    },
    error(ctx) {
      console.log(`send to ${ctx.topic} failed: ${ctx.error.message}`);
    },
  };
  diagnostics.tracingChannel('ostrevia:send').subscribe(sendTrace);
  const onDeliver = (d) => {
    const delay = d.delay === null ? 'unknown' : `${d.delay.toFixed(1)} ms`;
    console.log(`delivering ${d.msgId} from queue ${d.queueId} at offset ${d.queueOffset}, hand-off ${delay}`);
  };
  diagnostics.subscribe('ostrevia:deliver', onDeliver);

  const sentTraces = new Map(); // body -> traceparent sent
  let carried = 0;
  let allReceived;
  const done = new Promise((resolve) => {
    allReceived = resolve;
  });
  consumer.subscribe(TOPIC, 'traced');
  consumer.setListener((message, ack) => {
    const parent = parse(message.properties.traceparent);
    const sent = parse(sentTraces.get(message.body));
    if (parent && sent && parent.traceId === sent.traceId && parent.spanId === sent.spanId) {
      const child = traceparent(parent.traceId);
      console.log(`received "${message.body}" in trace ${parent.traceId}, parent span ${parent.spanId}, own span ${parse(child).spanId}`);
      carried++;
    }
    ack.done();
    if (carried === COUNT) allReceived();
  });

  await consumer.start();
  await producer.start();
  try {
    for (let i = 1; i <= COUNT; i++) {
      const body = `traced ${i}`;
      const header = traceparent();
      sentTraces.set(body, header);
      await producer.send(TOPIC, body, { tags: 'traced', properties: { traceparent: header } });
    }
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new Error(`trace context carried for ${carried} of ${COUNT}`)), RECEIVE_TIMEOUT_MS);
    });
    await Promise.race([done, late]).finally(() => clearTimeout(timer));
  } finally {
    diagnostics.unsubscribe('ostrevia:deliver', onDeliver);
    diagnostics.tracingChannel('ostrevia:send').unsubscribe(sendTrace);
    await producer.shutdown();
    await consumer.shutdown();
  }
  console.log(`trace context carried for ${carried} messages`);
}

main().catch((err) => {
  console.error(err.message);
  process.exitCode = 1;
});
