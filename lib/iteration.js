'use strict';
// `for await (const message of consumer)`: a PushConsumer as an async iterable of messages.
//
// The iteration installs a listener of its own. Each delivered message waits, holding its
// consume thread, until the loop takes it; it is consumed (done(true)) when the loop asks for
// the next message, and not consumed (done(false), delivered again later) when the loop body
// breaks or throws. Whatever was delivered and not yet taken when the loop ends is answered
// done(false) too. So at most `threadCount` messages wait here at once.
//
// When a loop ends the consumer is paused (unless the application paused it already), so
// that it does not keep fetching messages no one takes; the next iteration resumes it. A
// consumer paused by the application stays paused until its resume(). shutdown() ends the
// iteration: a loop waiting for its next message finishes normally, and a message the loop
// body is still handling is answered not consumed, so that the shutdown never waits for a
// body that itself waits for the shutdown.
//
// A consumer is either iterated or given a listener: setListener() during an iteration, an
// iteration of a consumer that has a listener, and a second iteration at once throw an Error.

const ITERATION = Symbol('iteration');
const HAS_LISTENER = Symbol('hasListener');
const PAUSED_BY_APP = Symbol('pausedByApplication');
const PAUSED_BY_LOOP = Symbol('pausedByLoopEnd');
const SHUT_DOWN = Symbol('shutDown');

const DONE = Object.freeze({ value: undefined, done: true });

function install(PushConsumer) {
  const proto = PushConsumer.prototype;
  const nativeSetListener = proto.setListener;
  const nativePause = proto.pause;
  const nativeResume = proto.resume;
  const shutdown = proto.shutdown;
  if (typeof nativeSetListener !== 'function' || typeof nativePause !== 'function' ||
      typeof nativeResume !== 'function' || typeof shutdown !== 'function') {
    return;
  }

  const define = (name, value) =>
    Object.defineProperty(proto, name, { configurable: true, writable: true, value });

  define('setListener', function setListener(listener) {
    if (this[ITERATION]) {
      throw new Error('ostrevia: this PushConsumer is being iterated (for await): it takes no listener meanwhile');
    }
    const result = nativeSetListener.call(this, listener);
    this[HAS_LISTENER] = true;
    return result;
  });

  define('pause', function pause() {
    this[PAUSED_BY_APP] = true;
    this[PAUSED_BY_LOOP] = false;
    nativePause.call(this);
  });

  define('resume', function resume() {
    this[PAUSED_BY_APP] = false;
    this[PAUSED_BY_LOOP] = false;
    nativeResume.call(this);
  });

  define('shutdown', function (...args) {
    this[SHUT_DOWN] = true;
    if (this[ITERATION]) this[ITERATION].end(true);
    return shutdown.apply(this, args);
  });

  define(Symbol.asyncIterator, function asyncIterator() {
    if (this[ITERATION]) {
      throw new Error('ostrevia: this PushConsumer is iterated already; end that loop first');
    }
    if (this[HAS_LISTENER]) {
      throw new Error('ostrevia: this PushConsumer has a listener (setListener); it cannot be iterated as well');
    }
    const consumer = this;
    const waiting = []; // delivered, not yet taken by the loop: { message, ack }
    const taken = []; // handed to the loop, their verdict owed at its next request
    const pullers = []; // pending next() calls
    let ended = false;

    const answer = (list, consumed) => {
      for (const { ack } of list.splice(0)) ack.done(consumed);
    };

    const end = (forShutdown) => {
      if (ended) return;
      ended = true;
      consumer[ITERATION] = null;
      answer(taken, false);
      answer(waiting, false);
      for (const resolve of pullers.splice(0)) resolve(DONE);
      if (!consumer[PAUSED_BY_APP] && !consumer[SHUT_DOWN]) {
        consumer[PAUSED_BY_LOOP] = true;
        nativePause.call(consumer);
      } else if (forShutdown) {
        // No further delivery between now and the shutdown's stop.
        nativePause.call(consumer);
      }
    };

    const listener = (message, ack) => {
      if (ended) {
        ack.done(false);
        return;
      }
      const delivery = { message, ack };
      if (pullers.length > 0) {
        taken.push(delivery);
        pullers.shift()({ value: message, done: false });
      } else {
        waiting.push(delivery);
      }
    };

    const iterator = {
      next() {
        // Asking for the next message consumes the ones taken before.
        answer(taken, true);
        if (ended) return Promise.resolve(DONE);
        if (waiting.length > 0) {
          const delivery = waiting.shift();
          taken.push(delivery);
          return Promise.resolve({ value: delivery.message, done: false });
        }
        return new Promise((resolve) => pullers.push(resolve));
      },
      // The loop broke or its body threw.
      return() {
        end(false);
        return Promise.resolve(DONE);
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };

    if (this[SHUT_DOWN]) {
      ended = true;
      return iterator;
    }
    nativeSetListener.call(this, listener);
    this[ITERATION] = { end };
    if (this[PAUSED_BY_LOOP]) {
      this[PAUSED_BY_LOOP] = false;
      nativeResume.call(this);
    }
    return iterator;
  });
}

module.exports = { install };
