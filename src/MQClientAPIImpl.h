// The typed remote calls of one client factory: each builds its command (code, typed header,
// body), signs it, encodes it, sends it through the owned TcpRemotingClient and turns the
// response into a result or an exception. Also keeps the name server list current from the
// HTTP address service and mirrors it in a snapshot file under the home directory.
//
// Called from producer, consumer and factory threads at once: the calls share only the
// remoting client (thread safe). m_nameSrvLock serialises fetchNameServerAddr and guards
// m_nameSrvAddr and m_firstFetchNameSrv; g_snapshotFileLock (in the .cpp) guards the
// snapshot file. Locks: docs/THREADS.md, "Lock order".
#ifndef OSTREVIA_MQCLIENTAPIIMPL_H_
#define OSTREVIA_MQCLIENTAPIIMPL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncCallback.h"
#include "MQMessage.h"
#include "MQMessageExt.h"
#include "MQMessageQueue.h"
#include "PullResult.h"
#include "SendResult.h"
#include "SessionCredentials.h"

namespace ostrevia {

class AsyncCallbackWrap;
class ClientRemotingProcessor;
class HeartbeatData;
class LockBatchRequestBody;
class PullMessageRequestHeader;
class QueryConsumerOffsetRequestHeader;
class RemotingCommand;
class SendMessageRequestHeader;
class TcpRemotingClient;
class TcpTransport;
class TopAddressing;
class TopicRouteData;
class UnlockBatchRequestBody;
class UpdateConsumerOffsetRequestHeader;

enum CommunicationMode {
  COMMUNICATION_MODE_SYNC = 0,
  COMMUNICATION_MODE_ASYNC = 1,
  COMMUNICATION_MODE_ONEWAY = 2,
};

class MQClientAPIImpl {
 public:
  // processor may be null (no handler for requests from brokers). tcpConnectTimeout is in
  // milliseconds, tcpTransportTryLockTimeout in seconds.
  MQClientAPIImpl(const std::string& mqClientId, ClientRemotingProcessor* processor, int pullThreadNum,
                  uint64_t tcpConnectTimeout, uint64_t tcpTransportTryLockTimeout, std::string unitName);
  virtual ~MQClientAPIImpl();

  MQClientAPIImpl(const MQClientAPIImpl&) = delete;
  MQClientAPIImpl& operator=(const MQClientAPIImpl&) = delete;

  // failPendingSends: see TcpRemotingClient::stopAllTcpTransportThread.
  void stopAllTcpTransportThread(bool failPendingSends = true);
  void updateNameServerAddr(const std::string& addrs);

  // Fetches the list from the address service nsDomain, falls back on the snapshot file, and
  // returns the list now in force ("" when none is known).
  std::string fetchNameServerAddr(const std::string& nsDomain);

  // Null when the topic has no route, on any error and when no name server answered.
  // Null when no route came; failure (when given) then says why.
  TopicRouteData* getTopicRouteInfoFromNameServer(const std::string& topic, int timeoutMillis,
                                                  const SessionCredentials& sessionCredentials,
                                                  std::string* failure = nullptr);

  // Without waiting: asks some name server for topic's route, joining a connect under way by
  // completion. done(route, failure) runs once: with a route (the handler owns it), or null and
  // why none came, in the words of getTopicRouteInfoFromNameServer. It runs on a "networkTP"
  // thread, or on the calling thread before this returns when no request could be started.
  typedef std::function<void(TopicRouteData* route, const std::string& failure)> RouteHandler;
  void getTopicRouteInfoFromNameServerNoWait(const std::string& topic, int timeoutMillis,
                                             const SessionCredentials& sessionCredentials, RouteHandler done);

  // The asynchronous send request over a transport had without waiting
  // (TcpRemotingClient::getTransportNoWait): builds, signs and writes it; the wrap then hears
  // its outcome, never on the calling thread. Takes ownership of pRequestHeader; false (wrap
  // still the caller's) when the client is stopped.
  bool sendMessageNoWait(const std::string& addr, const std::shared_ptr<TcpTransport>& transport,
                         const MQMessage& msg, SendMessageRequestHeader* pRequestHeader, int timeoutMillis,
                         AsyncCallbackWrap* wrap, const SessionCredentials& sessionCredentials);

  // The remoting client, for the callers that continue on its threads (post, runAt) and get
  // connections without waiting.
  TcpRemotingClient* getRemotingClient() const { return m_remotingClient.get(); }

  // Takes ownership of pRequestHeader. Synchronous: the result or an exception; asynchronous
  // and one-way: an empty result at once (the callback gets the outcome of asynchronous sends).
  SendResult sendMessage(const std::string& addr, const std::string& brokerName, const MQMessage& msg,
                         SendMessageRequestHeader* pRequestHeader, int timeoutMillis, int communicationMode,
                         SendCallback* pSendCallback, const SessionCredentials& sessionCredentials);

  // Takes ownership of pRequestHeader. Synchronous: a PullResultExt the caller deletes, or null;
  // asynchronous: null at once, pArg points to an AsyncPullContext.
  PullResult* pullMessage(const std::string& addr, PullMessageRequestHeader* pRequestHeader, int timeoutMillis,
                          int communicationMode, PullCallback* pullCallback, void* pArg,
                          const SessionCredentials& sessionCredentials);

  int64_t getMinOffset(const std::string& addr, const std::string& topic, int queueId, int timeoutMillis,
                       const SessionCredentials& sessionCredentials);
  int64_t getMaxOffset(const std::string& addr, const std::string& topic, int queueId, int timeoutMillis,
                       const SessionCredentials& sessionCredentials);
  int64_t searchOffset(const std::string& addr, const std::string& topic, int queueId, int64_t timestamp,
                       int timeoutMillis, const SessionCredentials& sessionCredentials);
  int64_t getEarliestMsgStoretime(const std::string& addr, const std::string& topic, int queueId,
                                  int timeoutMillis, const SessionCredentials& sessionCredentials);

  // The three take ownership of pRequestHeader.
  int64_t queryConsumerOffset(const std::string& addr, QueryConsumerOffsetRequestHeader* pRequestHeader,
                              int timeoutMillis, const SessionCredentials& sessionCredentials);
  void updateConsumerOffset(const std::string& addr, UpdateConsumerOffsetRequestHeader* pRequestHeader,
                            int timeoutMillis, const SessionCredentials& sessionCredentials);
  void updateConsumerOffsetOneway(const std::string& addr, UpdateConsumerOffsetRequestHeader* pRequestHeader,
                                  int timeoutMillis, const SessionCredentials& sessionCredentials);

  void getConsumerIdListByGroup(const std::string& addr, const std::string& consumerGroup,
                                std::vector<std::string>& consumerIdList, int timeoutMillis,
                                const SessionCredentials& sessionCredentials);

  // Sent to the broker that stored msg.
  void consumerSendMessageBack(MQMessageExt& msg, const std::string& consumerGroup, int delayLevel,
                               int timeoutMillis, const SessionCredentials& sessionCredentials);

  // The bodies stay the caller's.
  void lockBatchMQ(const std::string& addr, LockBatchRequestBody* requestBody, std::vector<MQMessageQueue>& mqs,
                   int timeoutMillis, const SessionCredentials& sessionCredentials);
  void unlockBatchMQ(const std::string& addr, UnlockBatchRequestBody* requestBody, int timeoutMillis,
                     const SessionCredentials& sessionCredentials);

  // Failures are only logged (by the remoting client).
  void sendHearbeat(const std::string& addr, HeartbeatData* pHeartbeatData,
                    const SessionCredentials& sessionCredentials);
  // Never throws.
  void unregisterClient(const std::string& addr, const std::string& clientID, const std::string& producerGroup,
                        const std::string& consumerGroup, const SessionCredentials& sessionCredentials,
                        int timeoutMillis = 3000);

  // Response to result, also for the completion wrappers. Neither takes the response.
  SendResult processSendResponse(const std::string& brokerName, const MQMessage& msg, RemotingCommand* pResponse);
  // A new PullResultExt (caller owns).
  PullResult* processPullResponse(RemotingCommand* pResponse);

  // Writes data to fileName (truncating); false for empty data or any I/O failure.
  bool writeDataToFile(const std::string& fileName, const std::string& data, bool isSync);

 private:
  SendResult sendMessageSync(const std::string& addr, const std::string& brokerName, const MQMessage& msg,
                             RemotingCommand& request, int timeoutMillis,
                             const SessionCredentials& sessionCredentials);
  void sendMessageAsync(const std::string& addr, const std::string& brokerName, const MQMessage& msg,
                        RemotingCommand& request, SendCallback* pSendCallback, int64_t timeoutMillis,
                        const SessionCredentials& sessionCredentials);
  PullResult* pullMessageSync(const std::string& addr, RemotingCommand& request, int timeoutMillis,
                              const SessionCredentials& sessionCredentials);
  void pullMessageAsync(const std::string& addr, RemotingCommand& request, int timeoutMillis,
                        PullCallback* pullCallback, void* pArg, const SessionCredentials& sessionCredentials);

  // signAndEncode is the last step before every send: through the call helpers below, and
  // directly for heartbeats (the remoting client's own path, with its fixed time-out).
  void callSignatureBeforeRequest(const std::string& addr, RemotingCommand& request,
                                  const SessionCredentials& sessionCredentials);
  void signAndEncode(const std::string& addr, RemotingCommand& request,
                     const SessionCredentials& sessionCredentials);
  // The one synchronous path: signs, encodes, sends and waits. Null when no response came.
  // Why a synchronous call to addr ("" for a name server) came back without a response.
  std::string noResponseReason(const std::string& addr, int timeoutMillis) const;
  std::unique_ptr<RemotingCommand> callSync(const std::string& addr, RemotingCommand& request, int timeoutMillis,
                                            const SessionCredentials& sessionCredentials);
  // callSync for the broker calls that throw: MQBrokerException "response is null" (-1) when
  // none came, MQBrokerException(remark, code) for any code but success.
  std::unique_ptr<RemotingCommand> callBroker(const std::string& addr, RemotingCommand& request,
                                              int timeoutMillis, const SessionCredentials& sessionCredentials);
  void callOneway(const std::string& addr, RemotingCommand& request, const SessionCredentials& sessionCredentials);
  // True when the request is under way: the pending request then owns the wrap (released
  // here); false leaves it with the caller.
  bool callAsync(const std::string& addr, RemotingCommand& request, std::unique_ptr<AsyncCallbackWrap>& wrap,
                 int64_t timeoutMillis, const SessionCredentials& sessionCredentials);
  // A success's typed "offset" (or "timestamp") header value.
  int64_t queryOffsetValue(const std::string& addr, RemotingCommand& request, int timeoutMillis,
                           const SessionCredentials& sessionCredentials);
  // The snapshot file of this client id (the part after '@', made safe as a file name).
  std::string snapshotFileName(const std::string& dir) const;
  // Writes through dir's temporary file and renames it onto fileName.
  bool replaceSnapshot(const std::string& dir, const std::string& fileName, const std::string& data);

  std::unique_ptr<TcpRemotingClient> m_remotingClient;
  std::unique_ptr<TopAddressing> m_topAddressing;
  std::string m_nameSrvAddr;  // guarded by m_nameSrvLock
  bool m_firstFetchNameSrv;   // guarded by m_nameSrvLock
  std::string m_mqClientId;
  std::mutex m_nameSrvLock;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQCLIENTAPIIMPL_H_
