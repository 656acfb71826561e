'use strict';
// What an application sees of the clients at work: stats(), the events of a consumer and a
// producer, and the diagnostics channels.
//
// stats() is the library's snapshot (no remote call, no message copied): cheap enough to call
// every second.
//
// Events. A PushConsumer emits 'paused' and 'resumed' when pause() and resume() change its
// state, 'rebalance' ({ added, removed } queues) when the queues it owns change, and 'error'
// for background failures: a queue that stalls (a record it cannot decode, its offset that
// cannot be read, an orderly lock not granted for LOCK_REPORT_MS), besides the listener
// failures the delivery reports. A Producer emits 'error' when, within one look, its sends
// failed and none succeeded. 'rebalance' and the stalls are found by a look at stats() every
// MONITOR_MS while the client is started (an unref'd timer: it keeps no process alive), so
// they come up to that late. 'error' goes to the 'error' listeners when there are any; without
// one a consumer's becomes a process warning and a producer's is dropped (the sends' callers
// had their failures already): a background failure never throws and never ends the process.
//
// Channels (node:diagnostics_channel), each costing one hasSubscribers check when nobody
// listens:
// - tracing channel 'ostrevia:send': start, then asyncEnd or error, with the context
//   { topic, msgId, broker, attempts, duration, status, offset } (error: the Error as
//   `error`). broker and attempts come from the library's send tracing, switched on for a
//   producer while its sends are traced; they stay null for a failed send.
// - channel 'ostrevia:deliver': { topic, queueId, queueOffset, msgId, reconsumeTimes,
//   delay, message } right before the listener is called; delay is the ms from the pull
//   answer's arrival to this call (null when unknown).
const diagnostics = require('diagnostics_channel');

const MONITOR_MS = 1000;
const LOCK_REPORT_MS = 30000;

// tracingChannel came with Node.js 18.19 / 19.9, its hasSubscribers with 20.13: without
// them, the channels it is made of are asked.
const sendChannel =
  typeof diagnostics.tracingChannel === 'function'
    ? diagnostics.tracingChannel('ostrevia:send')
    : {
        start: diagnostics.channel('tracing:ostrevia:send:start'),
        end: diagnostics.channel('tracing:ostrevia:send:end'),
        asyncStart: diagnostics.channel('tracing:ostrevia:send:asyncStart'),
        asyncEnd: diagnostics.channel('tracing:ostrevia:send:asyncEnd'),
        error: diagnostics.channel('tracing:ostrevia:send:error'),
      };
const sendTraced =
  typeof sendChannel.hasSubscribers === 'boolean'
    ? () => sendChannel.hasSubscribers
    : () =>
        sendChannel.start.hasSubscribers ||
        sendChannel.end.hasSubscribers ||
        sendChannel.asyncStart.hasSubscribers ||
        sendChannel.asyncEnd.hasSubscribers ||
        sendChannel.error.hasSubscribers;
const deliverChannel = diagnostics.channel('ostrevia:deliver');

const MONITOR = Symbol('monitor');
const TRACING = Symbol('tracing');
const PAUSED = Symbol('paused');

function queueKey(q) {
  return `${q.topic}\u0000${q.brokerName}\u0000${q.queueId}`;
}

function queueOf(q) {
  return { topic: q.topic, brokerName: q.brokerName, queueId: q.queueId };
}

function reportConsumer(consumer, error) {
  if (consumer.listenerCount('error') > 0) {
    consumer.emit('error', error);
  } else {
    process.emitWarning(error);
  }
}

function blockedError(q, since) {
  const { reason, offset, detail } = q.blocked;
  const at = offset === null ? '' : ` at offset ${offset}`;
  const error = new Error(
    `ostrevia: queue ${q.topic}/${q.brokerName}/${q.queueId} is blocked: ${reason}${at}${detail ? `: ${detail}` : ''}`,
  );
  error.code = 'ERR_QUEUE_BLOCKED';
  error.reason = reason;
  error.queue = queueOf(q);
  error.offset = offset;
  error.since = since;
  return error;
}

// One look of a consumer's monitor: the queue set against the last look, and the stalls.
function lookAtConsumer(consumer, state, now) {
  const wantsRebalance = consumer.listenerCount('rebalance') > 0;
  const { queues } = consumer.stats();
  const seen = new Map();
  for (const q of queues) seen.set(queueKey(q), q);
  if (state.queues !== null) {
    const added = [];
    const removed = [];
    for (const [key, q] of seen) if (!state.queues.has(key)) added.push(queueOf(q));
    for (const [key, q] of state.queues) if (!seen.has(key)) removed.push(queueOf(q));
    if ((added.length > 0 || removed.length > 0) && wantsRebalance) {
      consumer.emit('rebalance', { added, removed });
    }
  } else if (seen.size > 0 && wantsRebalance) {
    consumer.emit('rebalance', { added: queues.map(queueOf), removed: [] });
  }
  state.queues = seen;

  const blocked = new Map();
  for (const [key, q] of seen) {
    if (q.blocked === null) continue;
    const id = `${q.blocked.reason}@${q.blocked.offset}`;
    const before = state.blocked.get(key);
    const entry = before && before.id === id ? before : { id, since: now, reported: false };
    blocked.set(key, entry);
    const due = q.blocked.reason !== 'LOCK_NOT_GRANTED' || now - entry.since >= LOCK_REPORT_MS;
    if (!entry.reported && due) {
      entry.reported = true;
      reportConsumer(consumer, blockedError(q, entry.since));
    }
  }
  state.blocked = blocked;
}

function lookAtProducer(producer, state) {
  const stats = producer.stats();
  const failed = stats.failed - state.failed;
  const succeeded = stats.succeeded - state.succeeded;
  const timedOut = stats.timedOut - state.timedOut;
  state.failed = stats.failed;
  state.succeeded = stats.succeeded;
  state.timedOut = stats.timedOut;
  if (failed > 0 && succeeded === 0 && producer.listenerCount('error') > 0) {
    const error = new Error(
      `ostrevia: ${failed} sends failed (${timedOut} timed out) and none succeeded within ${MONITOR_MS} ms`,
    );
    error.code = 'ERR_SENDS_FAILING';
    error.failed = failed;
    error.timedOut = timedOut;
    producer.emit('error', error);
  }
}

// The timer holds the client weakly: a started producer the application dropped is still
// collected (and shut down by its finalizer), and the timer ends with it.
function startMonitor(client, look, initial) {
  if (client[MONITOR]) return;
  const state = initial();
  const ref = new WeakRef(client);
  const timer = setInterval(() => {
    const live = ref.deref();
    if (live === undefined) {
      clearInterval(timer);
      return;
    }
    try {
      look(live, state, Date.now());
    } catch (err) {
      // A listener of 'rebalance' or 'error' that throws: as from any emitter, but the timer goes on.
      process.nextTick(() => {
        throw err;
      });
    }
  }, MONITOR_MS);
  timer.unref();
  client[MONITOR] = { timer, state };
}

function stopMonitor(client) {
  const monitor = client[MONITOR];
  if (!monitor) return;
  clearInterval(monitor.timer);
  client[MONITOR] = null;
}

function define(proto, name, value) {
  Object.defineProperty(proto, name, { configurable: true, writable: true, value });
}

// start: the monitor runs once the start succeeded; shutdown: it stops at once.
function watchLifecycle(klass, look, initial) {
  const proto = klass.prototype;
  const start = proto.start;
  const shutdown = proto.shutdown;
  define(proto, 'start', function (callback) {
    const began = () => startMonitor(this, look, initial);
    if (typeof callback === 'function') {
      return start.call(this, (err, ...results) => {
        if (!err) began();
        return callback(err, ...results);
      });
    }
    const result = start.call(this);
    if (result && typeof result.then === 'function') result.then(began, () => {});
    return result;
  });
  define(proto, 'shutdown', function (...args) {
    stopMonitor(this);
    return shutdown.apply(this, args);
  });
}

function installProducer(Producer, addon) {
  const proto = Producer.prototype;
  const producerStats = addon.producerStats;
  define(proto, 'stats', function stats() {
    return producerStats(this);
  });
  watchLifecycle(Producer, lookAtProducer, () => ({ failed: 0, succeeded: 0, timedOut: 0 }));

  // The library records broker and attempts of each send that succeeds only while on.
  const traceSends = addon.producerTraceSends;
  const sendTrace = addon.producerSendTrace;
  const send = proto.send;
  define(proto, 'send', function (...args) {
    if (!sendTraced()) {
      if (this[TRACING]) {
        this[TRACING] = false;
        traceSends(this, false);
      }
      return send.apply(this, args);
    }
    if (!this[TRACING]) {
      this[TRACING] = true;
      traceSends(this, true);
    }
    return tracedSend(this, send, args, sendTrace);
  });
}

// The send with its tracing context: start now, asyncEnd or error when it ends.
function tracedSend(producer, send, args, sendTrace) {
  const context = {
    topic: String(args[0]),
    msgId: null,
    broker: null,
    attempts: null,
    duration: null,
    status: null,
    offset: null,
  };
  const began = process.hrtime.bigint();
  const finish = (err, status, msgId, offset) => {
    context.duration = Number(process.hrtime.bigint() - began) / 1e6;
    if (err) {
      context.error = err;
      sendChannel.error.publish(context);
    } else {
      context.status = status;
      context.msgId = msgId;
      context.offset = offset;
      const trace = typeof msgId === 'string' ? sendTrace(producer, msgId) : null;
      if (trace) {
        context.broker = trace.broker;
        context.attempts = trace.attempts;
      }
    }
    sendChannel.asyncEnd.publish(context);
  };
  const callbackAt = args.findIndex((arg, i) => i >= 2 && typeof arg === 'function');
  sendChannel.start.publish(context);
  try {
    if (callbackAt >= 0) {
      const callback = args[callbackAt];
      args[callbackAt] = (err, ...results) => {
        finish(err, ...results);
        return callback(err, ...results);
      };
      return send.apply(producer, args);
    }
    const promise = send.apply(producer, args);
    return promise.then(
      (result) => {
        finish(null, result.status, result.msgId, result.offset);
        return result;
      },
      (err) => {
        finish(err);
        throw err;
      },
    );
  } catch (err) {
    // Refused at the call (a bad argument): ended at once.
    finish(err);
    throw err;
  } finally {
    sendChannel.end.publish(context);
  }
}

// After the iteration's install (lib/iteration.js), whose own pause at a loop's end is not the
// application's and emits nothing.
function installConsumer(PushConsumer, addon) {
  const proto = PushConsumer.prototype;
  const consumerStats = addon.consumerStats;
  define(proto, 'stats', function stats() {
    return consumerStats(this);
  });
  watchLifecycle(PushConsumer, lookAtConsumer, () => ({ queues: null, blocked: new Map() }));

  const pause = proto.pause;
  const resume = proto.resume;
  define(proto, 'pause', function () {
    const result = pause.apply(this, arguments);
    if (!this[PAUSED]) {
      this[PAUSED] = true;
      this.emit('paused');
    }
    return result;
  });
  define(proto, 'resume', function () {
    const result = resume.apply(this, arguments);
    if (this[PAUSED]) {
      this[PAUSED] = false;
      this.emit('resumed');
    }
    return result;
  });
}

// Before the iteration's install, which keeps this setListener as its own: the iteration's
// listener is traced too.
function installDeliverTracing(PushConsumer, addon) {
  const proto = PushConsumer.prototype;
  const handOffDelay = addon.handOffDelay;
  // The listener publishes to 'ostrevia:deliver' first.
  const setListener = proto.setListener;
  define(proto, 'setListener', function (listener) {
    if (typeof listener !== 'function') return setListener.call(this, listener);
    const traced = function (message, ack) {
      if (deliverChannel.hasSubscribers) {
        deliverChannel.publish({
          topic: message.topic,
          queueId: message.queueId,
          queueOffset: message.queueOffset,
          msgId: message.msgId,
          reconsumeTimes: message.reconsumeTimes,
          delay: handOffDelay(),
          message,
        });
      }
      return Reflect.apply(listener, this, [message, ack]);
    };
    return setListener.call(this, traced);
  });
}

// Before the iteration is installed.
function installEarly(addon) {
  if (addon.PushConsumer && typeof addon.handOffDelay === 'function') installDeliverTracing(addon.PushConsumer, addon);
}

// After it: the native helpers leave the module's exports.
function install(addon) {
  if (addon.Producer && typeof addon.producerStats === 'function') installProducer(addon.Producer, addon);
  if (addon.PushConsumer && typeof addon.consumerStats === 'function') installConsumer(addon.PushConsumer, addon);
  delete addon.producerStats;
  delete addon.consumerStats;
  delete addon.handOffDelay;
  delete addon.producerTraceSends;
  delete addon.producerSendTrace;
}

module.exports = { installEarly, install, MONITOR_MS, LOCK_REPORT_MS };
