#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_MESSAGESERVICE_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_MESSAGESERVICE_H_

// The messages of one broker: sends (10), pulls (11) with tag filtering and long polling, and
// send-backs (36) with their delayed retries. Called from the I/O threads and, for putMessage
// and stop, from test threads. The pending pulls and the delayed retries are guarded by
// BrokerState::mutex together with the store; a pending pull's timer is touched on its
// connection's strand only.

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BrokerState.h"
#include "GroupMembership.h"
#include "Reply.h"

namespace ostrevia {
namespace localbroker {

class MessageService {
 public:
  MessageService(BrokerState& state, GroupMembership& groups) : m_state(state), m_groups(groups) {}

  Command handleSend(const Reply& reply, const Command& request);
  // nullopt: the pull waits for a message (long polling) and is answered later.
  std::optional<Command> handlePull(const Reply& reply, const Command& request, bool slave);
  Command handleSendBack(const Command& request);

  // Appends a message as a send would; throws std::invalid_argument for a missing queue.
  StoredMessage putMessage(const RecordInput& in);
  // On stop: stores the messages waiting out a send-back delay and ends the waiting pulls unanswered.
  void stop();

 private:
  using QueueKey = std::pair<std::string, int>;
  struct PullArgs {
    std::string group;
    std::string topic;
    int queueId = 0;
    std::int64_t queueOffset = 0;
    int maxMsgNums = 0;
    int sysFlag = 0;
    std::string subscription;
    std::int64_t commitOffset = 0;
    std::int64_t suspendMillis = 0;
    bool slave = false;
  };
  struct PendingPull {
    PendingPull(boost::asio::io_context& io, Reply r, PullArgs a) : reply(std::move(r)), args(std::move(a)), timer(io) {}
    Reply reply;
    PullArgs args;
    boost::asio::steady_timer timer;  // touched on the connection's strand only
    std::atomic<bool> done{false};
  };

  std::optional<Command> answerPull(const Reply& reply, const PullArgs& args, bool firstTime);
  // Answers a pull that waited: on its connection's strand (its time-out) or on the thread that
  // stored what it waited for.
  void answerLater(const std::shared_ptr<PendingPull>& pending);
  void wakePulls(const std::string& topic, int queueId);
  void deliverDue(std::uint64_t id);
  std::shared_ptr<const StoredRecord> appendLocked(const RecordInput& in);

  BrokerState& m_state;
  GroupMembership& m_groups;
  std::map<QueueKey, std::vector<std::shared_ptr<PendingPull>>> m_pendingPulls;
  std::map<std::uint64_t, RecordInput> m_delayed;
  std::uint64_t m_nextDelayedId = 1;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_MESSAGESERVICE_H_
