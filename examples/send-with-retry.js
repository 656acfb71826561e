'use strict';
// Application code: a send that retries on failure, waiting a little longer each time. The
// producer already retries on other brokers within one send; this covers a failure that
// outlasts those attempts (every broker busy, a broker restarting).

// Resolves to the send result of the first attempt that succeeds; after `attempts` failures
// rejects with the last error. onRetry(err, attempt) is called before each new attempt.
async function sendWithRetry(producer, topic, body, options = {}, { attempts = 3, backoffMs = 100, onRetry } = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return { ...(await producer.send(topic, body, options)), attempts: attempt };
    } catch (err) {
      if (attempt >= attempts) throw err;
      if (onRetry) await onRetry(err, attempt);
      await new Promise((resolve) => setTimeout(resolve, backoffMs * attempt));
    }
  }
}

module.exports = { sendWithRetry };
