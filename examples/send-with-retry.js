'use strict';
// Application code: a send that retries on failure, waiting a little longer each time. The
// producer already retries on other brokers within one send; this covers a failure that
// outlasts those attempts (every broker busy, a broker restarting). A failure that sending
// again cannot mend (err.retriable false: an invalid message, a producer shut down, a broker
// that refuses the message itself) is not retried.

// Resolves to the send result of the first attempt that succeeds; after `attempts` failures,
// or at the first one that is not retriable, rejects with that error. onRetry(err, attempt) is
// called before each new attempt.
async function sendWithRetry(producer, topic, body, options = {}, { attempts = 3, backoffMs = 100, onRetry } = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return { ...(await producer.send(topic, body, options)), attempts: attempt };
    } catch (err) {
      if (attempt >= attempts || err.retriable === false) throw err;
      if (onRetry) await onRetry(err, attempt);
      await new Promise((resolve) => setTimeout(resolve, backoffMs * attempt));
    }
  }
}

module.exports = { sendWithRetry };
