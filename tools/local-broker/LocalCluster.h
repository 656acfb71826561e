#ifndef OSTREVIA_TOOLS_LOCALBROKER_LOCALCLUSTER_H_
#define OSTREVIA_TOOLS_LOCALBROKER_LOCALCLUSTER_H_

// The local name server and brokers: one process (or one object in a test) holding a name
// server, N brokers (each a master and optionally a slave address over the same store) and an
// optional HTTP address service, all on 127.0.0.1. It speaks the remoting protocol with its own
// codec, independent of the client library's, so that it can catch the client's encoding faults.
//
// Threads: start() runs LocalClusterOptions::ioThreads I/O threads, each with its own I/O
// context; a connection is served, and its held pulls answered, on one of them, and timers run
// on the first. The public operations may be called from
// any thread. Each broker's state (store, offsets, groups, locks) is guarded by one mutex of that
// broker; the name server reads the brokers' topic tables through them. No network write and no
// wait happens under a broker mutex.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fault.h"

namespace ostrevia {
namespace localbroker {

// Permission bits as routes carry them.
constexpr int PERM_INHERIT = 1;
constexpr int PERM_WRITE = 2;
constexpr int PERM_READ = 4;

struct BrokerOptions {
  std::string name;
  std::uint16_t port = 0;      // master port; 0 picks an ephemeral port
  bool withSlave = false;      // also serve a slave address (broker id 1) over the same store
  std::uint16_t slavePort = 0;
};

struct TopicOptions {
  std::string name;
  int readQueueNums = 8;
  int writeQueueNums = 8;
  int perm = PERM_READ | PERM_WRITE;
  std::vector<std::string> brokers;  // empty: every broker
};

struct LocalClusterOptions {
  std::uint16_t nameServerPort = 0;
  std::vector<BrokerOptions> brokers;  // empty: "broker-a" and "broker-b", masters only
  bool addressService = false;         // serve the name server list over HTTP
  std::uint16_t addressServicePort = 0;

  // When both are set every request must carry a valid "Signature"; otherwise all are accepted.
  std::string accessKey;
  std::string secretKey;
  bool recordSignatures = false;  // keep each checked request's signature (LocalBroker::signaturesReceived)

  // When set, messages, topics and consumer offsets of each broker survive a restart
  // (files under dataDir/<broker name>/).
  std::string dataDir;

  std::size_t maxMessagesPerQueue = 1000000;       // oldest dropped beyond this, minOffset advances
  std::size_t maxBytesPerQueue = 256u << 20;
  std::size_t maxMessageSize = 4u << 20;           // larger bodies are refused
  std::size_t maxFrameSize = 16u << 20;            // larger length prefixes close the connection
  int ioThreads = 4;

  std::chrono::milliseconds clientExpiry{120000};  // a client silent this long leaves its groups
  std::chrono::milliseconds lockExpiry{60000};     // a queue lock not renewed this long is free
  std::chrono::milliseconds maxSuspend{60000};     // upper bound of a pull's long polling
  double delayTimeScale = 1.0;                     // 0.001 makes delay level 1 (1 s) last 1 ms
  int maxReconsumeTimes = 16;                      // send back beyond this goes to "%DLQ%"+group
  bool notifyOnMembershipChange = true;            // send code 40 to a group's members on change

  std::vector<TopicOptions> topics;                // created at start, besides "TBW102"
};

// How LocalBroker::damageMessage spoils a stored record, for tests of a client's decoding.
enum class RecordDamage {
  kStoreSizeShort,    // the store size one byte short: the record's fields run past its end
  kUninflatableBody,  // the compressed flag set and the body's first byte (a zlib header) zeroed
};

// The answer a client gave to a request the broker sent it.
struct ClientReply {
  int code = 0;
  std::string remark;
  std::map<std::string, std::string> extFields;
  std::string body;
};

// One stored message, as a pull would return it.
struct StoredMessage {
  std::string topic;
  int queueId = 0;
  std::int64_t queueOffset = 0;
  std::int64_t commitLogOffset = 0;
  int flag = 0;
  int sysFlag = 0;
  int reconsumeTimes = 0;
  std::int64_t bornTimestamp = 0;
  std::int64_t storeTimestamp = 0;
  std::string body;        // as stored (still compressed when sysFlag has bit 0)
  std::string properties;  // the properties string as stored
  std::string offsetMsgId;
  std::string record;      // the whole stored record, byte for byte
};

class LocalCluster;

// One broker of a running cluster. Owned by its LocalCluster; valid until the cluster is destroyed.
class LocalBroker {
 public:
  ~LocalBroker();
  LocalBroker(const LocalBroker&) = delete;
  LocalBroker& operator=(const LocalBroker&) = delete;

  const std::string& name() const;
  std::string masterAddress() const;  // "127.0.0.1:port"
  std::string slaveAddress() const;   // "" without a slave
  FaultTable& faults();               // applies to the master and the slave address

  // Closes the listeners and every connection; restart() listens on the same ports again.
  // Without a data directory a restart starts from an empty store, as a real process would.
  void stop();
  void restart();
  bool running() const;

  // PERM_READ alone makes it read-only (sends refused), PERM_WRITE alone write-only (pulls refused).
  void setPermission(int perm);
  int permission() const;
  // The "suggestWhichBrokerId" of pull answers (0 by default).
  void setSuggestedBrokerId(std::int64_t id);

  void createTopic(const TopicOptions& topic);
  bool hasTopic(const std::string& topic) const;
  std::int64_t minOffset(const std::string& topic, int queueId) const;
  std::int64_t maxOffset(const std::string& topic, int queueId) const;
  std::vector<StoredMessage> messages(const std::string& topic, int queueId) const;
  // Appends a message as a send would (born host 127.0.0.1:0); returns it as stored.
  StoredMessage putMessage(const std::string& topic, int queueId, const std::string& body,
                           const std::string& properties = "", int flag = 0, int sysFlag = 0);
  // Spoils the record at the queue offset as pulls (and view-message) return it; the copy in
  // a data directory stays whole, and messages() leaves out a record it can no longer read.
  // False when no such record is kept (or, for kUninflatableBody, its body is empty).
  bool damageMessage(const std::string& topic, int queueId, std::int64_t queueOffset, RecordDamage damage);

  std::optional<std::int64_t> consumerOffset(const std::string& group, const std::string& topic,
                                             int queueId) const;
  void setConsumerOffset(const std::string& group, const std::string& topic, int queueId,
                         std::int64_t offset);

  std::vector<std::string> consumerIds(const std::string& group) const;  // sorted
  std::vector<std::string> producerIds(const std::string& group) const;  // sorted
  // The client id holding the lock of a queue, if the lock has not expired.
  std::optional<std::string> lockHolder(const std::string& group, const std::string& topic,
                                        int queueId) const;
  // Requests of a code this broker received (masters and slave together, faults included).
  std::size_t requestCount(int code) const;
  // Requests of a code refused because their signature did not verify (with keys configured).
  std::size_t refusedSignatureCount(int code) const;
  // Every "Signature" received while checking, in order (with recordSignatures set).
  std::vector<std::string> signaturesReceived() const;

  // Requests to clients, over the connection each client last sent a heartbeat on.
  // Sends code 40 to every member of the group; returns how many were reached.
  std::size_t notifyConsumerIdsChanged(const std::string& group);
  // Sends code 220 to every member: every queue of the topic on this broker is reset to the
  // first offset whose store time is at or after the timestamp. Returns how many were reached.
  std::size_t resetOffset(const std::string& group, const std::string& topic,
                          std::int64_t timestamp, bool isForce = true);
  // Sends code 307 and waits for the answer.
  std::optional<ClientReply> consumerRunningInfo(const std::string& group,
                                                 const std::string& clientId, bool jstack = false,
                                                 std::chrono::milliseconds timeout =
                                                     std::chrono::milliseconds(3000));
  // Any request; a one-way request returns an empty reply at once when it was written.
  std::optional<ClientReply> sendToClient(const std::string& clientId, int code,
                                          const std::map<std::string, std::string>& extFields,
                                          const std::string& body, bool oneway,
                                          std::chrono::milliseconds timeout =
                                              std::chrono::milliseconds(3000));

  class Impl;
  Impl* impl() const { return m_impl.get(); }

 private:
  friend class LocalCluster;
  explicit LocalBroker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

class LocalCluster {
 public:
  explicit LocalCluster(LocalClusterOptions options = LocalClusterOptions());
  ~LocalCluster();  // stops
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  // Binds every listener (throws std::runtime_error when a port cannot be bound) and starts serving.
  void start();
  void stop();
  bool running() const;

  std::string nameServerAddress() const;  // "127.0.0.1:port"
  FaultTable& nameServerFaults();
  // Closes the name server's listener and connections, keeping its port bound (connections
  // are refused) until restartNameServer() listens on it again; the brokers keep serving.
  void stopNameServer();
  void restartNameServer();
  bool nameServerRunning() const;

  std::vector<std::string> brokerNames() const;
  LocalBroker& broker(const std::string& name);  // throws std::out_of_range for unknown names
  std::string brokerAddress(const std::string& name) const;  // the master's
  void stopBroker(const std::string& name);
  void restartBroker(const std::string& name);

  // Creates the topic on the listed brokers (all when none are listed).
  void createTopic(const TopicOptions& topic);
  // The "orderTopicConf" that routes of this topic carry ("" removes it).
  void setOrderTopicConf(const std::string& topic, const std::string& conf);

  // The address service: "127.0.0.1:port" and "http://127.0.0.1:port/nsaddr" ("" when disabled).
  std::string addressServiceAddress() const;
  std::string addressServiceUrl() const;
  // Replaces the service's answer (status code and body); status 0 restores the default answer,
  // which is 200 with the name server address. A status of -1 answers a line that is not HTTP.
  void setAddressServiceReply(int status, const std::string& body);

  // The addresses as the one JSON line the executable prints (without the line feed).
  std::string addressesJson() const;

  const LocalClusterOptions& options() const;

  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_LOCALCLUSTER_H_
