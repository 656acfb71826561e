// How a send with a deadline (DefaultMQProducer::sendWithDeadline) tells its outcome: one call
// of a SendCompletion, with the result or with the failure and what kind of failure it was, so
// that an application can tell a time-out from a refusal without reading texts.
#ifndef OSTREVIA_SENDCOMPLETION_H_
#define OSTREVIA_SENDCOMPLETION_H_

#include <functional>

#include "MQClientException.h"
#include "SendResult.h"

namespace ostrevia {

// What ended a send that failed: what its last attempt ran into, or what came first.
enum SendFailureKind {
  SEND_FAILURE_NONE = 0,             // the send succeeded
  SEND_FAILURE_TIMEOUT = 1,          // the deadline passed first: no answer, or a connect or route lookup still under way
  SEND_FAILURE_BROKER_REFUSED = 2,   // the broker answered with an error code, or with a status other than SEND_OK
  SEND_FAILURE_CONNECT_FAILED = 3,   // no connection to the broker could be made
  SEND_FAILURE_CONNECTION_LOST = 4,  // the connection closed (or could not be written) before the answer came
  SEND_FAILURE_NO_ROUTE = 5,         // the topic has no route, no queue to send to, or its broker no address
  SEND_FAILURE_SHUT_DOWN = 6,        // the producer is not running, or shut down before the send ended
  SEND_FAILURE_INVALID = 7,          // the message was refused before any network work (topic, body)
};

// True when sending the same message again may well succeed: a time-out, a connection that
// failed or was lost, a missing route (the topic may be created, a name server come back) and
// the broker refusals that say "not now" (system error 1, busy 2, service not available 14).
// False for a shut-down producer, an invalid message, the other refusals (no permission, topic
// not allowed, message illegal, ...) and a status other than SEND_OK (the broker stored the
// message: sending it again stores it twice). code is the error code of the failure's innermost
// cause (the broker's response code for a refusal, -1 otherwise).
bool isRetriableSendFailure(SendFailureKind kind, int code);

// Exactly one of result and failure is set. On success kind is SEND_FAILURE_NONE; on failure
// failure is what the synchronous send() would throw for the same end (same text, type, code and
// cause), and kind tells what it was. Both objects live only during the call.
typedef std::function<void(SendResult* result, MQException* failure, SendFailureKind kind)> SendCompletion;

}  // namespace ostrevia

#endif  // OSTREVIA_SENDCOMPLETION_H_
