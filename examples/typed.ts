// Typed use of the package: a consumer with an async listener, a consumer read with for await,
// and a producer on one topic (at most 16 sends in flight), both Promise and callback sends, the
// send status constants, the error shape (a send's reason and retriable), the consumer's 'error'
// and 'rebalance' events, statistics and a logger. NAMESRV_ADDR names the name server.
// Checked with: npx tsc --noEmit --strict -p examples
import {
  ConsumerAck,
  ConsumerError,
  LogLevel,
  Message,
  OstreviaError,
  Producer,
  ProducerOptions,
  PushConsumer,
  PushConsumerOptions,
  QueueBlockedError,
  RebalanceEvent,
  SEND_OK,
  SendError,
  SendResult,
  SendStatus,
  setLogger,
} from 'ostrevia';

const TOPIC = 'ExampleTopic';
const RECEIVE_TIMEOUT_MS = 30000;

function describeError(err: unknown): string {
  const e = err as OstreviaError;
  const code = e.code === undefined ? '' : ` (code ${e.code})`;
  const cause = e.cause ? `; cause: ${e.cause.message}` : '';
  return `${e.message}${code}${cause}`;
}

async function main(): Promise<void> {
  const nameServer = process.env.NAMESRV_ADDR ?? '127.0.0.1:9876';
  const options: ProducerOptions = { nameServer, sendMessageTimeout: 3000, maxInFlight: 16, logLevel: LogLevel.WARN };
  const producer = new Producer('typed_producer_group', null, options);
  // A delivery left without a verdict for 30 s is given up on (and delivered again later).
  // The cache bounds and the undecodable-record rule at their defaults, spelt out.
  const consumer = PushConsumer('typed_consumer_group', null, {
    nameServer,
    threadCount: 2,
    consumeTimeout: 30000,
    maxCachedMessagesPerQueue: 1000,
    maxCachedBytes: 512 * 1024 * 1024,
    skipUndecodable: false,
  });
  // Failures in the background: a rejected listener, a verdict that never came, a stalled queue.
  consumer.on('error', (err: ConsumerError | QueueBlockedError) => {
    if (err.code === 'ERR_QUEUE_BLOCKED') {
      console.log(`queue ${err.queue.topic}/${err.queue.queueId} blocked: ${err.reason} at ${err.offset ?? '?'}`);
    } else {
      console.log(`delivery of ${err.msgId} (topic ${err.topic}, queue ${err.queueId}) failed: ${err.code}`);
    }
  });
  consumer.on('rebalance', ({ added, removed }: RebalanceEvent) => {
    console.log(`queues won: ${added.length}, lost: ${removed.length}`);
  });
  // The library's warnings and errors on the console instead of the log file (the level is WARN).
  setLogger(console);
  // A second group reads the same messages with for await, from the first message stored at or
  // after this moment; paused until the producer has started, to show that pause() may precede
  // start().
  const loopOptions: PushConsumerOptions = {
    nameServer,
    consumeFromWhere: 'timestamp',
    consumeTimestamp: Date.now(),
    messageModel: 'clustering',
  };
  const looping = new PushConsumer('typed_loop_group', null, loopOptions);
  looping.subscribe(TOPIC, 'typed');
  looping.pause();
  let looped = 0;
  let loopedBoth: () => void = () => {};
  const loopReceivedBoth = new Promise<void>((resolve) => (loopedBoth = resolve));
  // Ends when the consumer shuts down; each message is consumed when the loop asks for the next.
  const loop = (async () => {
    for await (const message of looping) {
      const body: string = message.body;
      console.log(`looped: ${body}`);
      if (++looped === 2) loopedBoth();
    }
  })();

  // Sending before start fails with the library's error, and says why: a producer not running
  // is not worth sending to again as it is.
  await producer.send(TOPIC, 'too early').then(
    () => console.log('unexpected: a send before start succeeded'),
    (err: unknown) => {
      const e = err as SendError;
      console.log(`send before start refused (${e.reason}, retriable: ${e.retriable}): ${describeError(e).split(',')[0]}`);
    },
  );

  let received = 0;
  const allReceived = new Promise<void>((resolve) => {
    consumer.subscribe(TOPIC, 'typed');
    // An async listener: its Promise fulfilling consumes the message (a rejection would have it
    // delivered again). `ack.done(false)` would refuse it at once.
    consumer.setListener(async (message: Message, ack: ConsumerAck) => {
      console.log(`received: ${message.body} (${message.bodyBuffer.length} bytes, tags=${message.tags})`);
      // Metadata of the stored message beside the five keys, and the sender's own properties.
      const trace: string | undefined = message.properties['trace'];
      console.log(`  queue ${message.queueId} offset ${message.queueOffset}, trace=${trace ?? 'none'}`);
      const stored = new Date(message.storeTimestamp).toISOString();
      console.log(`  from ${message.bornHost} at ${stored}, delivered before: ${message.reconsumeTimes} times`);
      await new Promise((done) => setImmediate(done));
      if (message.body.length === 0) ack.done(false);
      if (++received === 2) resolve();
    });
  });

  await consumer.start();
  await looping.start();
  await producer.start();
  looping.resume();
  try {
    const result: SendResult = await producer.send(TOPIC, 'typed hello', {
      tags: 'typed',
      keys: 'k1',
      properties: { trace: 'typed-1' },
      delayTimeLevel: 0, // at once; 1 and up ask the broker to hold the message back
    });
    console.log(`sent with a Promise: ${result.status === SendStatus.SEND_OK ? 'SEND_OK' : result.status}`);

    const status = await new Promise<number>((resolve, reject) => {
      producer.send(TOPIC, Buffer.from('typed bytes'), { tags: 'typed' }, (err, sendStatus, msgId, offset) => {
        if (err) return reject(err);
        console.log(`sent with a callback: msgId ${msgId?.length ?? 0} characters, offset ${offset}`);
        resolve(sendStatus ?? -1);
      });
    });
    console.log(`callback status is SEND_OK: ${status === SEND_OK}`);

    let timer: NodeJS.Timeout | undefined;
    await Promise.race([
      Promise.all([allReceived, loopReceivedBoth]),
      new Promise<never>((_, reject) => {
        timer = setTimeout(() => reject(new Error(`received ${received} of 2`)), RECEIVE_TIMEOUT_MS);
      }),
    ]).finally(() => clearTimeout(timer));
    const { totals } = consumer.stats();
    const { succeeded, brokers } = producer.stats();
    console.log(`consumed ${totals.consumed}, lag ${totals.lag}; sent ${succeeded} via ${brokers.length} broker(s)`);
  } finally {
    setLogger(null);
    await producer.shutdown();
    await consumer.shutdown();
    await looping.shutdown();
    await loop;
  }
  console.log('typed example done');
}

main().catch((err: unknown) => {
  console.error(describeError(err));
  process.exitCode = 1;
});
