// Consumer settings that travel to brokers as plain numbers in every heartbeat, so the
// enumerator values are part of the protocol and must not be renumbered.
#ifndef OSTREVIA_CONSUMETYPE_H_
#define OSTREVIA_CONSUMETYPE_H_

namespace ostrevia {

enum MessageModel {
  // Every consumer of the group gets every message; offsets kept in a local file.
  BROADCASTING = 0,
  // The queues are shared out among the group; offsets kept on the brokers.
  CLUSTERING = 1,
};

enum ConsumeType {
  CONSUME_ACTIVELY = 0,
  // What a push consumer reports.
  CONSUME_PASSIVELY = 1,
};

enum ConsumeFromWhere {
  CONSUME_FROM_LAST_OFFSET = 0,
  // 1 to 3 are stored by DefaultMQPushConsumer::setConsumeFromWhere, but the rebalance treats
  // them as unknown settings and starts no queue; the C interface refuses them.
  CONSUME_FROM_LAST_OFFSET_AND_FROM_MIN_WHEN_BOOT_FIRST = 1,
  CONSUME_FROM_MIN_OFFSET = 2,
  CONSUME_FROM_MAX_OFFSET = 3,
  CONSUME_FROM_FIRST_OFFSET = 4,
  // The first message stored at or after DefaultMQPushConsumer::setConsumeTimestamp's time.
  CONSUME_FROM_TIMESTAMP = 5,
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMETYPE_H_
