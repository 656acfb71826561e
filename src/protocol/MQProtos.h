// Numeric request and response codes of the remoting protocol. Request codes say what a
// command asks for; a response's code says how it went (0 is success, any other code
// not listed here is an error whose remark is the peer's error text).
#ifndef OSTREVIA_PROTOCOL_MQPROTOS_H_
#define OSTREVIA_PROTOCOL_MQPROTOS_H_

namespace ostrevia {

enum MQRequestCode {
  SEND_MESSAGE = 10,
  PULL_MESSAGE = 11,
  QUERY_CONSUMER_OFFSET = 14,
  UPDATE_CONSUMER_OFFSET = 15,
  CREATE_TOPIC = 17,
  SEARCH_OFFSET = 29,
  GET_MAX_OFFSET = 30,
  GET_MIN_OFFSET = 31,
  GET_EARLIEST_MSG_STORETIME = 32,
  VIEW_MESSAGE = 33,
  HEARTBEAT = 34,
  UNREGISTER_CLIENT = 35,
  CONSUMER_SEND_MESSAGE_BACK = 36,
  GET_CONSUMER_ID_LIST_BY_GROUP = 38,
  // Sent by brokers.
  NOTIFY_CONSUMER_IDS_CHANGED = 40,
  LOCK_BATCH_MQ = 41,
  UNLOCK_BATCH_MQ = 42,
  // Sent to name servers.
  GET_TOPIC_ROUTE_INFO = 105,
  GET_TOPIC_LIST = 206,
  // Sent by brokers.
  RESET_OFFSET = 220,
  GET_CONSUMER_RUNNING_INFO = 307,
};

enum MQResponseCode {
  SUCCESS = 0,
  // Our answer to a running-info request we cannot serve.
  REQUEST_FAILED = 1,
  // Send accepted, but not as durable as asked.
  FLUSH_DISK_TIMEOUT = 10,
  SLAVE_NOT_AVAILABLE = 11,
  FLUSH_SLAVE_TIMEOUT = 12,
  NO_TOPIC_ROUTE = 17,
  PULL_NO_NEW_MSG = 19,
  PULL_NO_MATCHED_MSG = 20,
  PULL_OFFSET_ILLEGAL = 21,
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_MQPROTOS_H_
