// Types of the ostrevia package: Producer, PushConsumer, ConsumerAck, the send status and log
// level constants, and the errors the asynchronous calls report.
/// <reference types="node" />
import { EventEmitter } from 'node:events';

/** Node-style callback of start() and shutdown(): (undefined, status) or one Error. */
export type StatusCallback = (err: OstreviaError | undefined, status?: number) => void;

/** Callback of send(): (undefined, status, msgId, offset) or one SendError. */
export type SendCallback = (
  err: SendError | undefined,
  status?: SendStatusValue,
  msgId?: string,
  offset?: number,
) => void;

/**
 * The Error of a failed call. `message` is the library's text
 * ("msg: ..., error:CODE, in file <src/...> line:N").
 */
export interface OstreviaError extends Error {
  /**
   * The library's error code: -1 for a failure found on the client side (a send that failed
   * after its attempts among them: a broker's response code is then `cause.code`), or the
   * peer's response code when the failure is a peer's answer itself. Absent on argument errors
   * (TypeError, RangeError).
   */
  code?: number;
  /** For a send: the last underlying failure of the last attempt, with its own `code`. */
  cause?: OstreviaError;
}

/**
 * What ended a failed send (`reason` of a SendError):
 * - 'timeout': its deadline (`sendMessageTimeout` from the call) passed first: no answer in time,
 *   a connect or route lookup still under way, or (with `maxInFlight`) no slot before it;
 * - 'broker-refused': the broker answered with an error code (in `cause.code`), or stored the
 *   message with a status other than SEND_OK on the last attempt;
 * - 'connect-failed': no connection to the broker could be made;
 * - 'connection-lost': the connection closed before the answer came;
 * - 'no-route': the topic has no route, no queue to send to, or its broker no address;
 * - 'shut-down': the producer is not running (not started yet, or shut down), or shut down
 *   while the send was under way;
 * - 'invalid': the message was refused before any network work (topic, body, size).
 */
export type SendErrorReason =
  | 'timeout'
  | 'broker-refused'
  | 'connect-failed'
  | 'connection-lost'
  | 'no-route'
  | 'shut-down'
  | 'invalid';

/**
 * The Error of a failed send. After its attempts the library reports "No route info of this
 * topic, <topic>" with `code` -1 and the last attempt's failure as `cause`: a broker's response
 * code is `cause.code`, not `code`.
 */
export interface SendError extends OstreviaError {
  code: number;
  reason: SendErrorReason;
  /**
   * true when sending the same message again may well succeed: 'timeout', 'connect-failed',
   * 'connection-lost', 'no-route', and a broker that said "not now" (system error 1, busy 2,
   * service not available 14). false for 'shut-down', 'invalid' and the other refusals
   * (message illegal, no permission, ...), and for a status other than SEND_OK (the broker
   * stored it: a second send would store it twice). A time-out may also have been stored.
   */
  retriable: boolean;
}

/** Send status of a stored message (the callback's second argument, `status` of a SendResult). */
export type SendStatusValue = 0 | 1 | 2 | 3;

export declare const SendStatus: Readonly<{
  /** Stored. */
  SEND_OK: 0;
  /** Stored; the broker's flush to disk timed out. */
  SEND_FLUSH_DISK_TIMEOUT: 1;
  /** Stored; the replication to the slave timed out. */
  SEND_FLUSH_SLAVE_TIMEOUT: 2;
  /** Stored; no slave was available. */
  SEND_SLAVE_NOT_AVAILABLE: 3;
}>;
export declare const SEND_OK: 0;
export declare const SEND_FLUSH_DISK_TIMEOUT: 1;
export declare const SEND_FLUSH_SLAVE_TIMEOUT: 2;
export declare const SEND_SLAVE_NOT_AVAILABLE: 3;

/** Values of the `logLevel` option. */
export type LogLevelValue = 1 | 2 | 3 | 4 | 5 | 6;
export declare const LogLevel: Readonly<{
  FATAL: 1;
  ERROR: 2;
  WARN: 3;
  INFO: 4;
  DEBUG: 5;
  TRACE: 6;
}>;

/** Options both client classes read once, at construction. A value of the wrong type is ignored. */
export interface LogOptions {
  /** Log files kept (default 3). The log settings are process-wide: the last client built wins. */
  logFileNum?: number;
  /** Bytes per log file in the total kept (default 104857600); total = logFileNum * logFileSize. */
  logFileSize?: number;
  /** LogLevel value (default LogLevel.INFO). */
  logLevel?: LogLevelValue | number;
}

export interface ProducerOptions extends LogOptions {
  /** "host:port" items separated by ";" (default: the NAMESRV_ADDR environment variable). */
  nameServer?: string;
  /** Replaces the group given to the constructor. */
  groupName?: string;
  /** zlib level of bodies above 4096 bytes (default 5). */
  compressLevel?: number;
  /**
   * ms (default 3000): the deadline of each send, counted from its call; it bounds everything
   * the send does (route lookup, connecting, every retry, waiting for the answer and, with
   * `maxInFlight`, waiting for a slot). The callback follows within the event loop's hand-off.
   */
  sendMessageTimeout?: number;
  /**
   * At most this many sends of this producer are in flight at once (default: no bound); later
   * ones wait in call order, their deadline still counted from their call, and fail with
   * reason 'timeout' without being sent if it passes while they wait. An integer from 1 to
   * 2^31 - 1 (TypeError or RangeError otherwise).
   */
  maxInFlight?: number;
  /** Largest body in bytes (default 131072, 128 KiB); a larger one fails the send. */
  maxMessageSize?: number;
}

export interface SendOptions {
  /** The message's tag, which consumers filter on. */
  tags?: string;
  /** Keys of the message ("k1 k2"), for look-ups. */
  keys?: string;
  /**
   * The application's own properties, strings by name (trace context, say), delivered as the
   * message's `properties`. A name the library reserves ("TAGS", "KEYS", "DELAY", "UNIQ_KEY",
   * ...), an empty name, a value that is not a string and U+0001 or U+0002 anywhere throw a
   * TypeError at the call. A property with an empty value arrives as absent.
   */
  properties?: Record<string, string> | null;
  /**
   * Delay level (1 to 18 on a standard broker: 1 s, 5 s, 10 s, 30 s, 1 min ... 2 h); 0 or
   * absent for none. Anything but an integer from 0 to 2^31 - 1 throws (TypeError, RangeError).
   */
  delayTimeLevel?: number;
}

/** What a send Promise resolves to. */
export interface SendResult {
  status: SendStatusValue;
  msgId: string;
  /** Offset of the message in its queue. */
  offset: number;
}

/** Per broker: how long the broker took to answer a send attempt over the last minute. */
export interface BrokerSendLatency {
  brokerName: string;
  /** Answered attempts within the minute. */
  samples: number;
  /** Median and 99th percentile in ms, from the request to the answer (within 19 % above the true value). */
  p50: number;
  p99: number;
}

/** What producer.stats() returns: counts since the producer was made. */
export interface ProducerStats {
  /** Sends that ended stored (any SendStatus). */
  succeeded: number;
  /** Sends that ended in a failure, time-outs included. */
  failed: number;
  /** Attempts after the first of a send (each on another queue). */
  retried: number;
  /** Failed sends that their sendMessageTimeout ended. */
  timedOut: number;
  /** Sends begun and not ended. */
  inFlight: number;
  /** The brokers answered within the last minute, by name. */
  brokers: BrokerSendLatency[];
}

/** What a Producer emits as 'error': its sends failing in the background of the application. */
export interface ProducerError extends Error {
  /** `ERR_SENDS_FAILING`: within one look (1 s) sends failed and none succeeded. */
  code: 'ERR_SENDS_FAILING';
  failed: number;
  timedOut: number;
}

/**
 * An EventEmitter (on, once, off, emit...). It emits 'error' (ProducerError) only when it has
 * an 'error' listener: a producer without one is never ended by it.
 */
export interface Producer extends EventEmitter {
  /** Starts the producer; resolves to the status (0). */
  start(): Promise<number>;
  start(callback: StatusCallback): void;

  /** Stops the producer; resolves to the status (0). */
  shutdown(): Promise<number>;
  shutdown(callback: StatusCallback): void;

  /**
   * A string body is sent as UTF-8 up to its first U+0000; a Buffer is sent whole. A failure
   * rejects with (or calls back with) a SendError.
   */
  send(topic: string, body: string | Buffer, options?: SendOptions | null): Promise<SendResult>;
  send(topic: string, body: string | Buffer, options: SendOptions | undefined | null, callback: SendCallback): void;
  send(topic: string, body: string | Buffer, callback: SendCallback): void;

  /** Signs every request with these credentials; returns the status (0). */
  setSessionCredentials(accessKey: string, secretKey: string, channel: string): number;

  /** The send counts and the brokers' answer times; cheap (no remote call), any time. */
  stats(): ProducerStats;

  on(event: 'error', listener: (err: ProducerError) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'error', listener: (err: ProducerError) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}
/** `instanceName` null: the default instance name. Callable with or without `new`. */
export interface ProducerConstructor {
  new (groupId: string, instanceName?: string | null, options?: ProducerOptions): Producer;
  (groupId: string, instanceName?: string | null, options?: ProducerOptions): Producer;
  readonly prototype: Producer;
}
export declare const Producer: ProducerConstructor;

export interface PushConsumerOptions extends LogOptions {
  /** "host:port" items separated by ";" (default: the NAMESRV_ADDR environment variable). */
  nameServer?: string;
  /** Consume threads, that is listener calls waiting for done() at once (default: one per hardware thread). */
  threadCount?: number;
  /** Orderly consumers: messages of a queue per consume call (default 1). A concurrent consumer's batch is one pull, up to 32 messages. */
  maxBatchSize?: number;
  /** true: each queue's messages in offset order, one at a time, under the broker's queue lock. */
  orderly?: boolean;
  /** A queue's pulls wait while it caches more messages than this (default 1000; 1 to 65534). */
  maxCachedMessagesPerQueue?: number;
  /** A queue's pulls wait while its cached message bodies exceed this many bytes (default 64 MiB). */
  maxCachedBytesPerQueue?: number;
  /** Every queue's pulls wait while the consumer's cached message bodies exceed this many bytes (default 512 MiB). */
  maxCachedBytes?: number;
  /**
   * false (default): a stored message the client cannot decode stops its queue there, after the
   * messages before it. true: it is skipped after three attempts (its offset is logged at error level).
   */
  skipUndecodable?: boolean;
  /**
   * "clustering" (default): the queues of each topic are shared among the group's consumers,
   * offsets are kept on the brokers. "broadcasting": every consumer of the group gets every
   * message, offsets are kept in a file under $HOME/.ostrevia_offsets (per instance name and
   * group). Another value throws a TypeError.
   */
  messageModel?: 'clustering' | 'broadcasting';
  /**
   * Where a queue for which the group has no stored offset begins (a stored offset always wins):
   * "last" (default) the first message stored since the consumer's start, "first" the queue's
   * first message, "timestamp" the first message stored at or after `consumeTimestamp`.
   * Another value throws a TypeError.
   */
  consumeFromWhere?: 'last' | 'first' | 'timestamp';
  /**
   * With consumeFromWhere "timestamp" (required there, refused elsewhere with a TypeError): ms
   * since the Unix epoch, an integer from 0 to 2^53 - 1 (RangeError outside), or a valid Date.
   */
  consumeTimestamp?: number | Date;
  /**
   * ms (default: none). A delivery without a verdict this long after the listener was called is
   * not consumed: it is delivered again later, its consume thread is freed, an 'error'
   * (`ERR_CONSUME_TIMEOUT`) names it, and a later done() does nothing. Also how long
   * shutdown() waits for verdicts still owed (10000 ms without it).
   */
  consumeTimeout?: number;
}

/**
 * A received message. Its own enumerable properties are the five text keys, in this order
 * (what Object.keys, JSON.stringify and spreading see); the rest are read-only accessors of its
 * prototype. Offsets and timestamps are 64-bit values given as numbers: exact up to 2^53, far
 * beyond any real offset or time in milliseconds.
 */
export interface Message {
  topic: string;
  /** "" when the message has no tag. */
  tags: string;
  /** "" when the message has no keys. */
  keys: string;
  /** The body as UTF-8 text, up to its first zero byte. */
  body: string;
  msgId: string;
  /** The body's bytes, all of them. */
  readonly bodyBuffer: Buffer;
  /** The queue of the topic, on the storing broker, that holds the message. */
  readonly queueId: number;
  /** The message's offset in that queue (the `offset` its send reported). */
  readonly queueOffset: number;
  /** Deliveries before this one that were not consumed (0 on the first). */
  readonly reconsumeTimes: number;
  /** When the producer made the message, in ms since the Unix epoch (the producer's clock). */
  readonly bornTimestamp: number;
  /** When the broker stored the message, in ms since the Unix epoch (the broker's clock). */
  readonly storeTimestamp: number;
  /** The producer's address as the broker saw it, "a.b.c.d:port". */
  readonly bornHost: string;
  /** The storing broker's address, "a.b.c.d:port". */
  readonly storeHost: string;
  /** The delay level the message carries (0 for none). */
  readonly delayTimeLevel: number;
  /** The application's properties (the send's `properties`), frozen; those the library reserves are left out. */
  readonly properties: Readonly<Record<string, string>>;
}

/** The verdict on one delivered message; the first done() counts, later calls do nothing. */
export interface ConsumerAck {
  /**
   * done() or done(true): consumed. done(false): deliver it again later. (At run time any value
   * counts by its truth, as in an `if`.)
   */
  done(consumed?: boolean): void;
}
/** One built by the application gives no verdict: its done() does nothing. */
export interface ConsumerAckConstructor {
  new (): ConsumerAck;
  (): ConsumerAck;
  readonly prototype: ConsumerAck;
}
export declare const ConsumerAck: ConsumerAckConstructor;

/**
 * Called on the event loop for each message. A listener that throws has not consumed the
 * message (as done(false)); the exception is an uncaught exception. A listener that returns a
 * Promise (an async function) and has not called done by the time it settles has consumed the
 * message when it fulfils and not when it rejects; a rejection is an 'error' event
 * (`ERR_LISTENER_REJECTED`) and never ends the process.
 */
export type MessageListener = (message: Message, ack: ConsumerAck) => void | Promise<unknown>;

/** A queue of a topic on one broker. */
export interface MessageQueue {
  topic: string;
  brokerName: string;
  queueId: number;
}

/**
 * Why a queue does not move. `UNDECODABLE_RECORD`: a stored record at `offset` cannot be
 * decoded (see skipUndecodable). `OFFSET_QUERY_FAILED`: the group's offset of the queue cannot be
 * read from the broker, so the queue is not started (tried again every rebalance).
 * `LOCK_NOT_GRANTED`: an orderly consumer holds no broker lock for the queue.
 */
export type BlockedReason = 'UNDECODABLE_RECORD' | 'OFFSET_QUERY_FAILED' | 'LOCK_NOT_GRANTED';

export interface QueueBlocked {
  reason: BlockedReason;
  /** The offset the queue is held at; null when none is known. */
  offset: number | null;
  /** The last failure's words ("" when none). */
  detail: string;
}

/** One owned queue in consumer.stats(). Offsets are null while unknown. */
export interface QueueStats extends MessageQueue {
  /** The consume offset as this consumer holds it: everything below it is consumed. */
  committedOffset: number | null;
  /** Where the next pull begins: everything below it was pulled. */
  pulledOffset: number | null;
  /** The broker's max offset as the last pull answer told it. */
  maxOffset: number | null;
  /** maxOffset - committedOffset (at least 0): messages not yet consumed. */
  lag: number | null;
  cachedMessages: number;
  cachedBytes: number;
  /** Messages handed to the listener, since the queue was won. */
  delivered: number;
  consumed: number;
  /** Not consumed: to be delivered again. */
  reconsumed: number;
  /** Of those, handed back to the broker for a later delivery. */
  sentBack: number;
  /** ms since the Unix epoch; null before the first. */
  lastPullTime: number | null;
  lastConsumeTime: number | null;
  blocked: QueueBlocked | null;
}

export interface ConsumerStatsTotals {
  queues: number;
  blockedQueues: number;
  paused: boolean;
  /** Over the owned queues. */
  cachedMessages: number;
  cachedBytes: number;
  lag: number;
  /** Since the start, over every queue ever owned. */
  delivered: number;
  consumed: number;
  reconsumed: number;
  sentBack: number;
}

/** What consumer.stats() returns. */
export interface ConsumerStats {
  /** The owned queues, by topic, broker name and queue id (the group's retry topic among them). */
  queues: QueueStats[];
  totals: ConsumerStatsTotals;
}

/** The 'rebalance' event: the queues won and lost since the last look. */
export interface RebalanceEvent {
  added: MessageQueue[];
  removed: MessageQueue[];
}

/** The 'error' of a queue that stalls (`ERR_QUEUE_BLOCKED`), once per stall. */
export interface QueueBlockedError extends Error {
  code: 'ERR_QUEUE_BLOCKED';
  reason: BlockedReason;
  queue: MessageQueue;
  offset: number | null;
  /** When it was first seen, ms since the Unix epoch. */
  since: number;
}

/**
 * What a PushConsumer emits as 'error' (or, with no 'error' listener, as a process warning) when
 * a delivery fails in the background.
 */
export interface ConsumerError extends Error {
  /**
   * `ERR_LISTENER_REJECTED`: the listener's Promise was rejected (`cause` is the reason).
   * `ERR_CONSUME_TIMEOUT`: no verdict within `consumeTimeout`, or within the wait of shutdown().
   */
  code: 'ERR_LISTENER_REJECTED' | 'ERR_CONSUME_TIMEOUT';
  /** The message: its topic, id, queue and offset in that queue. */
  topic: string;
  msgId: string;
  queueId: number;
  queueOffset: number;
  cause?: unknown;
}

/**
 * An EventEmitter. Its 'error' events (ConsumerError) report deliveries that failed in the
 * background; without an 'error' listener they are process warnings, never a throw.
 */
export interface PushConsumer extends EventEmitter {
  start(): Promise<number>;
  start(callback: StatusCallback): void;

  /**
   * Resolves once every message handed to the listener has its verdict: the verdicts still owed
   * are waited for up to `consumeTimeout` (10000 ms without it), then given as not consumed.
   */
  shutdown(): Promise<number>;
  shutdown(callback: StatusCallback): void;

  /** `expression`: "*" for every message, or tags "a || b". Returns the status (0). */
  subscribe(topic: string, expression: string): number;

  /**
   * The listener of every later delivery; throws a TypeError for a non-function. A listener
   * whose value is not a Promise answers through done() alone.
   */
  setListener(listener: MessageListener | ((message: Message, ack: ConsumerAck) => void)): void;

  setSessionCredentials(accessKey: string, secretKey: string, channel: string): number;

  /**
   * No new pulls and no new listener calls (or loop messages) until resume(); deliveries already
   * handed over finish. Rebalancing, heartbeats and offset storing go on. Idempotent; allowed
   * before start() (the consumer then starts paused).
   */
  pause(): void;
  /** Goes on where each queue stopped. Idempotent. */
  resume(): void;

  /** The owned queues' positions, lag and counts, and totals; cheap (no remote call), any time. */
  stats(): ConsumerStats;

  /**
   * `for await (const message of consumer)`: the messages one at a time, in place of a listener
   * (with a listener set, or while another loop runs, this throws an Error; so does setListener
   * during a loop). A message is consumed when the loop asks for the next one; the one the loop
   * breaks at or throws at, and any delivered but not yet taken, are not consumed (delivered
   * again later). The loop's end pauses the consumer (unless the application paused it), the
   * next loop resumes it; shutdown() ends a loop normally.
   */
  [Symbol.asyncIterator](): AsyncIterableIterator<Message>;

  on(event: 'error', listener: (err: ConsumerError | QueueBlockedError) => void): this;
  on(event: 'rebalance', listener: (change: RebalanceEvent) => void): this;
  on(event: 'paused' | 'resumed', listener: () => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'error', listener: (err: ConsumerError | QueueBlockedError) => void): this;
  once(event: 'rebalance', listener: (change: RebalanceEvent) => void): this;
  once(event: 'paused' | 'resumed', listener: () => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  addListener(event: 'error', listener: (err: ConsumerError) => void): this;
  addListener(event: string | symbol, listener: (...args: any[]) => void): this;
  prependListener(event: 'error', listener: (err: ConsumerError) => void): this;
  prependListener(event: string | symbol, listener: (...args: any[]) => void): this;
  prependOnceListener(event: 'error', listener: (err: ConsumerError) => void): this;
  prependOnceListener(event: string | symbol, listener: (...args: any[]) => void): this;
  off(event: 'error', listener: (err: ConsumerError) => void): this;
  off(event: string | symbol, listener: (...args: any[]) => void): this;
  removeListener(event: 'error', listener: (err: ConsumerError) => void): this;
  removeListener(event: string | symbol, listener: (...args: any[]) => void): this;
  emit(event: 'error', err: ConsumerError): boolean;
  emit(event: string | symbol, ...args: any[]): boolean;
}
/** A clustering consumer of `groupId`, from the last offset of each new queue (see PushConsumerOptions). Callable with or without `new`. */
export interface PushConsumerConstructor {
  new (groupId: string, instanceName?: string | null, options?: PushConsumerOptions): PushConsumer;
  (groupId: string, instanceName?: string | null, options?: PushConsumerOptions): PushConsumer;
  readonly prototype: PushConsumer;
}
export declare const PushConsumer: PushConsumerConstructor;

/**
 * Where the library's log lines go (process-wide, like the log level): with a logger, every
 * line at or above the level is handed to its method (fatal and error to error, warn, info,
 * debug and trace to debug) as one string, on the event loop of the thread that set it, in
 * order; no log file is written meanwhile. null restores the log file. A logger whose method
 * throws is dropped (log file again) with one process warning. console, pino and winston
 * loggers fit.
 */
export interface Logger {
  error(text: string): unknown;
  warn(text: string): unknown;
  info(text: string): unknown;
  debug(text: string): unknown;
}
export declare function setLogger(logger: Logger | null | undefined): void;

/** The context of the tracing channel 'ostrevia:send' (node:diagnostics_channel). */
export interface SendTraceContext {
  topic: string;
  /** Set at asyncEnd of a send that succeeded. */
  msgId: string | null;
  status: SendStatusValue | null;
  offset: number | null;
  /** The broker that stored the message; null for a failed send. */
  broker: string | null;
  /** Attempts it took (1: the first stored it); null for a failed send. */
  attempts: number | null;
  /** ms from the call to the end; set at asyncEnd and error. */
  duration: number | null;
  error?: Error;
}

/** A message of the channel 'ostrevia:deliver', published right before the listener is called. */
export interface DeliverTraceMessage {
  topic: string;
  queueId: number;
  queueOffset: number;
  msgId: string;
  reconsumeTimes: number;
  /** ms from the pull answer's arrival to this listener call; null when unknown. */
  delay: number | null;
  message: Message;
}
