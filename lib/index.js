'use strict';
// Loads the native addon built by `npm install` (tools/build-addon.sh) and lets the
// asynchronous methods return a Promise when they are called without a callback.
const path = require('path');

const addon = require(path.join(__dirname, '..', 'build', 'Release', 'ostrevia.node'));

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
// work pool, where a shutdown queued right behind a start could otherwise run first and
// leave the client running.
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

if (addon.Producer) {
  serialize(addon.Producer, 'start');
  serialize(addon.Producer, 'shutdown');
  promisify(addon.Producer, 'start', 0, status);
  promisify(addon.Producer, 'shutdown', 0, status);
  promisify(addon.Producer, 'send', 3, (sendStatus, msgId, offset) => ({ status: sendStatus, msgId, offset }));
}

if (addon.PushConsumer) {
  serialize(addon.PushConsumer, 'start');
  serialize(addon.PushConsumer, 'shutdown');
  promisify(addon.PushConsumer, 'start', 0, status);
  promisify(addon.PushConsumer, 'shutdown', 0, status);
}

module.exports = addon;
