'use strict';
// Helpers of the send tests: timing each send from its call, the process's thread count.
const fs = require('fs');

const threadCount = () => Number(/Threads:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);

// Each send's outcome and how long after its call it settled, in call order.
function sendTimed(producer, topic, bodies) {
  return Promise.all(
    bodies.map((body) => {
      const began = Date.now();
      return new Promise((resolve) =>
        producer.send(topic, body, {}, (err, status, msgId, offset) =>
          resolve({ body, err, status, msgId, offset, ms: Date.now() - began }),
        ),
      );
    }),
  );
}

const bodies = (prefix, count) => Array.from({ length: count }, (_, i) => `${prefix}-${i}`);

module.exports = { threadCount, sendTimed, bodies };
