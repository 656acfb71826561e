#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERIMPL_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERIMPL_H_

// One broker: a master listener and optionally a slave listener over one store. It starts and
// stops the broker and dispatches each request, after its fault and signature check, to the part
// that answers it: MessageService (send, pull, send-back), GroupMembership (heartbeat,
// unregister, consumer ids), QueueLocks (lock, unlock) and OffsetAdmin (offsets, view message,
// topic creation). m_statsMutex guards m_requestCounts, m_refusedSignatures and m_signatures
// and is a leaf; the parts' state is
// guarded as each part's header says.

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BrokerState.h"
#include "Connection.h"
#include "FaultGate.h"
#include "GroupMembership.h"
#include "IoPool.h"
#include "LocalCluster.h"
#include "MessageService.h"
#include "MessageStore.h"
#include "OffsetAdmin.h"
#include "QueueLocks.h"
#include "Reply.h"

namespace ostrevia {
namespace localbroker {

class LocalBroker::Impl {
 public:
  // Timers run on the pool's main context; each connection on the context it was given.
  Impl(IoPool& pool, const LocalClusterOptions& options, const BrokerOptions& broker);
  ~Impl();

  void start();
  void stop();
  void restart();
  bool running() const { return m_running.load(); }

  const std::string& name() const { return m_state.name; }
  std::string masterAddress() const;
  std::string slaveAddress() const;
  FaultTable& faults() { return m_faults; }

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
  bool damageMessage(const std::string& topic, int queueId, std::int64_t queueOffset, RecordDamage damage);
  std::optional<std::int64_t> consumerOffset(const std::string& group, const std::string& topic, int queueId) const;
  void setConsumerOffset(const std::string& group, const std::string& topic, int queueId, std::int64_t offset);
  std::vector<std::string> consumerIds(const std::string& group) const;
  std::vector<std::string> producerIds(const std::string& group) const;
  std::optional<std::string> lockHolder(const std::string& group, const std::string& topic, int queueId) const;
  std::size_t requestCount(int code) const;
  std::size_t refusedSignatureCount(int code) const;
  std::vector<std::string> signaturesReceived() const;

  std::size_t notifyConsumerIdsChanged(const std::string& group);
  std::size_t resetOffset(const std::string& group, const std::string& topic, std::int64_t timestamp, bool isForce);
  std::optional<ClientReply> sendToClient(const std::string& clientId, int code,
                                          const std::map<std::string, std::string>& extFields,
                                          const std::string& body, bool oneway, std::chrono::milliseconds timeout);

 private:
  void onRequest(const std::shared_ptr<Connection>& conn, Command request, bool slave);
  void process(const Reply& reply, const Command& request, bool slave);
  std::optional<Command> handle(const Reply& reply, const Command& request, bool slave);
  void openStore();

  IoPool& m_pool;
  BrokerState m_state;
  const bool m_withSlave;
  std::uint16_t m_slavePort;
  FaultTable m_faults;
  FaultGate m_gate;
  GroupMembership m_groups;
  QueueLocks m_locks;
  MessageService m_messages;
  OffsetAdmin m_admin;
  std::unique_ptr<Listener> m_master;
  std::unique_ptr<Listener> m_slave;
  std::atomic<bool> m_running{false};
  std::atomic<std::uint64_t> m_generation{0};

  mutable std::mutex m_statsMutex;
  std::map<int, std::size_t> m_requestCounts;
  std::map<int, std::size_t> m_refusedSignatures;  // by request code
  std::vector<std::string> m_signatures;           // only with LocalClusterOptions::recordSignatures
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERIMPL_H_
