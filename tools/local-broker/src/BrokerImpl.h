#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERIMPL_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERIMPL_H_

// One broker: a master listener and optionally a slave listener over one store.
// m_mutex guards the store, the group tables, the locks, the pending pulls, the delayed
// retries and m_perm/m_suggestedBrokerId; m_statsMutex guards m_requestCounts. Both are
// leaves: no network write, wait or call into another component happens under them.

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Connection.h"
#include "LocalCluster.h"
#include "MessageStore.h"
#include "Reply.h"

namespace ostrevia {
namespace localbroker {

class LocalBroker::Impl {
 public:
  Impl(boost::asio::io_context& io, const LocalClusterOptions& options, const BrokerOptions& broker);
  ~Impl();

  void start();
  void stop();
  void restart();
  bool running() const { return m_running.load(); }

  const std::string& name() const { return m_name; }
  std::string masterAddress() const;
  std::string slaveAddress() const;
  FaultTable& faults() { return m_faults; }
  std::uint32_t storeIp() const { return 0x7F000001u; }

  std::optional<TopicConfig> topicConfig(const std::string& topic) const;
  std::vector<std::string> topicNames() const;
  int permission() const;
  void setPermission(int perm);
  void setSuggestedBrokerId(std::int64_t id);
  void createTopic(const TopicConfig& config);

  std::int64_t minOffset(const std::string& topic, int queueId) const;
  std::int64_t maxOffset(const std::string& topic, int queueId) const;
  std::vector<StoredMessage> messages(const std::string& topic, int queueId) const;
  StoredMessage putMessage(const RecordInput& in);
  std::optional<std::int64_t> consumerOffset(const std::string& group, const std::string& topic, int queueId) const;
  void setConsumerOffset(const std::string& group, const std::string& topic, int queueId, std::int64_t offset);
  std::vector<std::string> consumerIds(const std::string& group) const;
  std::vector<std::string> producerIds(const std::string& group) const;
  std::optional<std::string> lockHolder(const std::string& group, const std::string& topic, int queueId) const;
  std::size_t requestCount(int code) const;

  std::size_t notifyConsumerIdsChanged(const std::string& group);
  std::size_t resetOffset(const std::string& group, const std::string& topic, std::int64_t timestamp, bool isForce);
  std::optional<ClientReply> sendToClient(const std::string& clientId, int code,
                                          const std::map<std::string, std::string>& extFields,
                                          const std::string& body, bool oneway, std::chrono::milliseconds timeout);

 private:
  using Clock = std::chrono::steady_clock;
  using QueueKey = std::pair<std::string, int>;
  using LockKey = std::tuple<std::string, std::string, int>;  // group, topic, queue id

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
  struct Member {
    Clock::time_point lastSeen;
    std::map<std::string, std::set<std::string>> subscriptions;  // topic -> tags (empty: all)
  };
  struct Channel {
    std::weak_ptr<Connection> conn;
    const Connection* raw = nullptr;
    bool slave = false;
  };
  struct QueueLock {
    std::string clientId;
    Clock::time_point since;
  };

  void onRequest(const std::shared_ptr<Connection>& conn, Command request, bool slave);
  void onClose(Connection* conn);
  void process(const Reply& reply, const Command& request, bool slave);
  std::optional<Command> handle(const Reply& reply, const Command& request, bool slave);

  Command handleSend(const Reply& reply, const Command& request, bool slave);
  std::optional<Command> handlePull(const Reply& reply, const Command& request, bool slave);
  std::optional<Command> answerPull(const Reply& reply, const PullArgs& args, bool firstTime);
  Command handleHeartbeat(const Reply& reply, const Command& request, bool slave);
  Command handleUnregister(const Command& request);
  Command handleSendBack(const Command& request);
  Command handleLock(const Command& request);
  Command handleUnlock(const Command& request);
  Command handleConsumerList(const Command& request);
  Command handleCreateTopic(const Command& request);
  Command handleOffsetQuery(const Command& request);

  void wakePulls(const std::string& topic, int queueId);
  void deliverDue(std::uint64_t id);
  void scheduleExpiry(std::uint64_t generation);
  void expireClients();
  void notifyGroups(const std::set<std::string>& groups);
  std::vector<std::shared_ptr<Connection>> memberConnections(const std::string& group) const;
  std::shared_ptr<Connection> channelOf(const std::string& clientId) const;
  void ensureTopicLocked(const std::string& topic, int queues);
  void openStore();
  std::int64_t nowMillis() const;

  boost::asio::io_context& m_io;
  const LocalClusterOptions& m_options;
  const std::string m_name;
  const bool m_withSlave;
  std::uint16_t m_masterPort;
  std::uint16_t m_slavePort;
  FaultTable m_faults;
  std::unique_ptr<Listener> m_master;
  std::unique_ptr<Listener> m_slave;
  std::atomic<bool> m_running{false};
  std::atomic<std::uint64_t> m_generation{0};

  mutable std::mutex m_mutex;
  std::unique_ptr<MessageStore> m_store;
  int m_perm = PERM_READ | PERM_WRITE;
  std::int64_t m_suggestedBrokerId = 0;
  unsigned m_roundRobin = 0;
  std::map<std::string, std::map<std::string, Member>> m_consumers;
  std::map<std::string, std::map<std::string, Clock::time_point>> m_producers;
  std::map<std::string, Channel> m_channels;
  std::map<LockKey, QueueLock> m_locks;
  std::map<QueueKey, std::vector<std::shared_ptr<PendingPull>>> m_pendingPulls;
  std::map<std::uint64_t, RecordInput> m_delayed;
  std::uint64_t m_nextDelayedId = 1;

  mutable std::mutex m_statsMutex;
  std::map<int, std::size_t> m_requestCounts;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERIMPL_H_
