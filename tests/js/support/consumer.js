'use strict';
// Helpers of the consumer tests: a listener that records every delivery, waits on what it
// has recorded, and a producer-side warm-up that tells when a new consumer owns its queue.

const WAIT_MS = 20000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Records every delivery as { message, ack, at } and answers each through `answer(message,
// ack, index)`; without `answer` every message is acknowledged at once. The listener returns
// what `answer` returns (a Promise makes it an async listener).
class Recorder {
  constructor(answer = (message, ack) => ack.done()) {
    this.deliveries = [];
    this.answer = answer;
    this.waiters = [];
    this.listener = (message, ack, ...rest) => {
      this.deliveries.push({ message, ack, at: Date.now(), extra: rest.length });
      const result = this.answer(message, ack, this.deliveries.length - 1);
      this.waiters = this.waiters.filter((w) => !w());
      return result;
    };
  }

  bodies() {
    return this.deliveries.map((d) => d.message.body);
  }

  // Resolves once `predicate(this)` holds; rejects after `timeoutMs` with `what`.
  until(predicate, what, timeoutMs = WAIT_MS) {
    if (predicate(this)) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`timed out waiting for ${what}; delivered: ${JSON.stringify(this.bodies())}`));
      }, timeoutMs);
      const check = () => {
        if (!predicate(this)) return false;
        clearTimeout(timer);
        resolve();
        return true;
      };
      this.waiters.push(check);
    });
  }

  untilCount(n, timeoutMs) {
    return this.until((r) => r.deliveries.length >= n, `${n} deliveries`, timeoutMs);
  }

  untilBody(body, timeoutMs) {
    return this.until((r) => r.bodies().includes(body), `body ${body}`, timeoutMs);
  }
}

// Send probes until one arrives: then the new consumer owns its queue and pulls it, so a
// test's timings start from a consumer that is under way.
async function warmUp(producer, topic, recorder, { tags } = {}) {
  const deadline = Date.now() + WAIT_MS;
  for (let i = 0; Date.now() < deadline; i++) {
    const body = `probe-${process.pid}-${Date.now()}-${i}`;
    await producer.send(topic, body, tags ? { tags } : {});
    try {
      await recorder.untilBody(body, 500);
      return;
    } catch {
      // not owned yet: send another
    }
  }
  throw new Error(`the consumer of ${topic} received no probe within ${WAIT_MS} ms`);
}

module.exports = { Recorder, warmUp, sleep, WAIT_MS };
