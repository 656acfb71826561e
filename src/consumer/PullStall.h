// Why the pulls of one queue stand still at an offset: kept by the queue's process queue
// (PullRequest) while it lasts, read by the running information and by statistics. A plain
// value; the process queue guards its own copy.
#ifndef OSTREVIA_CONSUMER_PULLSTALL_H_
#define OSTREVIA_CONSUMER_PULLSTALL_H_

#include <cstdint>
#include <string>

namespace ostrevia {

struct PullStall {
  enum Reason {
    NONE = 0,
    // A stored record this client cannot decode (a body that does not inflate, a length that
    // runs past the record): everything before it was delivered, nothing after it is.
    UNDECODABLE_RECORD = 1,
  };

  Reason reason = NONE;
  // The queue offset the queue's pulls start from and cannot get past.
  int64_t offset = -1;
  // The decoder's words.
  std::string detail;
  // When the first pull stopped there (ms since the epoch).
  int64_t since = 0;
  // Pulls in a row that stopped there.
  int attempts = 0;

  // "UNDECODABLE_RECORD", or "NONE".
  static const char* reasonName(Reason reason) {
    return reason == UNDECODABLE_RECORD ? "UNDECODABLE_RECORD" : "NONE";
  }
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_PULLSTALL_H_
