'use strict';
// Loads the native addon (prebuilt in the package, or built by `npm install`) and lets the
// asynchronous methods return a Promise when they are called without a callback.
const { EventEmitter } = require('events');

// Built from source (build/Release) or the package's prebuilt copy for this platform and
// Node.js ABI; otherwise an error that says what was expected and how to build: lib/native.js.
const addon = require('./native').loadAddon();
const observe = require('./observe');

// Wraps prototype method `name` whose callback is its argument number `callbackIndex`:
// with a function there, the native method runs as it is; without one, the result
// arguments after the error resolve the returned Promise through `toValue`.
function promisify(klass, name, callbackIndex, toValue) {
  const native = klass.prototype[name];
  if (typeof native !== 'function') return;
  Object.defineProperty(klass.prototype, name, {
    configurable: true,
    writable: true,
    value: function (...args) {
      if (typeof args[callbackIndex] === 'function') {
        return native.apply(this, args);
      }
      // send(topic, body, callback): a callback given in place of the options.
      const last = args.length - 1;
      if (last >= 0 && last < callbackIndex && typeof args[last] === 'function') {
        const callback = args.pop();
        args.length = callbackIndex;
        args[callbackIndex] = callback;
        return native.apply(this, args);
      }
      // The native call stays outside the executor so that a bad argument throws at the
      // call, as with a callback, instead of turning into a rejection.
      let resolve;
      let reject;
      const promise = new Promise((res, rej) => {
        resolve = res;
        reject = rej;
      });
      args.length = callbackIndex;
      args[callbackIndex] = (err, ...results) => (err ? reject(err) : resolve(toValue(...results)));
      native.apply(this, args);
      return promise;
    },
  });
}

// start and shutdown of one object run one after the other, in call order: both run on the
// host's work pool of several threads, where a shutdown queued right behind a start could
// otherwise run first and leave the client running.
const lifecycle = Symbol('lifecycle');

function serialize(klass, name) {
  const native = klass.prototype[name];
  if (typeof native !== 'function') return;
  Object.defineProperty(klass.prototype, name, {
    configurable: true,
    writable: true,
    value: function (callback) {
      const previous = this[lifecycle] || Promise.resolve();
      let finished;
      this[lifecycle] = new Promise((resolve) => {
        finished = resolve;
      });
      previous.then(() => {
        const done = (...results) => {
          finished();
          if (typeof callback === 'function') callback(...results);
        };
        try {
          native.call(this, done);
        } catch (err) {
          done(err);
        }
      });
    },
  });
}

const status = (code) => code;

// Producer and PushConsumer are EventEmitters, as a class extending EventEmitter would be: the
// instances (made with or without `new`) inherit on/once/off/emit, and the constructors
// EventEmitter's statics. No constructor runs: an emitter sets up its listener table on first
// use. The consumer reports what goes wrong in the background (a listener's rejected promise,
// a delivery without a verdict in time) as 'error' when it has 'error' listeners, and as a
// process warning otherwise, so an 'error' without a listener never throws.
function makeEmitter(klass) {
  Object.setPrototypeOf(klass.prototype, EventEmitter.prototype);
  Object.setPrototypeOf(klass, EventEmitter);
}

if (addon.Producer) {
  makeEmitter(addon.Producer);
  serialize(addon.Producer, 'start');
  serialize(addon.Producer, 'shutdown');
  promisify(addon.Producer, 'start', 0, status);
  promisify(addon.Producer, 'shutdown', 0, status);
  promisify(addon.Producer, 'send', 3, (sendStatus, msgId, offset) => ({ status: sendStatus, msgId, offset }));
}

if (addon.PushConsumer) {
  makeEmitter(addon.PushConsumer);
  serialize(addon.PushConsumer, 'start');
  serialize(addon.PushConsumer, 'shutdown');
  promisify(addon.PushConsumer, 'start', 0, status);
  promisify(addon.PushConsumer, 'shutdown', 0, status);
  observe.installEarly(addon);
  // for await (const message of consumer): see lib/iteration.js.
  require('./iteration').install(addon.PushConsumer);
}

// stats(), the events and the diagnostics channels: see lib/observe.js.
observe.install(addon);

// The status a successful send reports (the callback's second argument, `status` of the
// Promise's result): the message is stored in every case; the last three say that the
// broker's flush to disk or to its replica did not complete in time.
const SendStatus = Object.freeze({
  SEND_OK: 0,
  SEND_FLUSH_DISK_TIMEOUT: 1,
  SEND_FLUSH_SLAVE_TIMEOUT: 2,
  SEND_SLAVE_NOT_AVAILABLE: 3,
});

// Values of the "logLevel" option.
const LogLevel = Object.freeze({
  FATAL: 1,
  ERROR: 2,
  WARN: 3,
  INFO: 4,
  DEBUG: 5,
  TRACE: 6,
});

Object.assign(addon, SendStatus, { SendStatus, LogLevel });

module.exports = addon;
