// Statistics of a producer (DefaultMQProducer::getStats): how its sends ended and, per broker,
// how long the broker took to answer over the last minute. Counted where a send ends, for the
// synchronous sends and the sends with a completion (sendWithDeadline).
#ifndef OSTREVIA_PRODUCERSTATS_H_
#define OSTREVIA_PRODUCERSTATS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ostrevia {

struct BrokerSendLatency {
  std::string brokerName;
  int64_t samples = 0;   // answered attempts in the window
  double p50Millis = 0;  // median and 99th percentile of the time from the request to the answer
  double p99Millis = 0;
};

struct ProducerStats {
  int64_t succeeded = 0;  // sends that ended stored (any send status)
  int64_t failed = 0;     // sends that ended in a failure, time-outs included
  int64_t retried = 0;    // attempts after the first one of a send
  int64_t timedOut = 0;   // of the failed, those whose deadline (sendMsgTimeout) ended them
  int64_t inFlight = 0;   // sends begun and not yet ended
  // Brokers answered within the window (the last 60 s), by name.
  std::vector<BrokerSendLatency> brokers;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PRODUCERSTATS_H_
