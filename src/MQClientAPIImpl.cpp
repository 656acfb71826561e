/*
 * Turns the client's operations on name servers and brokers into remoting requests and the answers
 * into results, routes or exceptions. An operation fills a RemotingCommand with a header, a body
 * or both, and signAndEncode must come after that, because it signs and then serialises what is
 * there. callSync returns the bare response or null, callBroker adds the rule that anything but
 * SUCCESS throws, callOneway expects no answer, and callAsync leaves the answer to a callback
 * wrapper. Sending and pulling judge the response code themselves, since several codes are normal
 * outcomes for them. Separately, fetchNameServerAddr keeps the name server list current under
 * m_nameSrvLock and backs it with a snapshot file, whose writers share a process-wide lock.
 */
#include "MQClientAPIImpl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include "MQClientException.h"
#include "common/AsyncCallbackWrap.h"
#include "common/ClientRPCHook.h"
#include "common/SocketAddress.h"
#include "common/TopAddressing.h"
#include "common/UtilAll.h"
#include "consumer/PullResultExt.h"
#include "log/Logging.h"
#include "protocol/CommandHeader.h"
#include "protocol/GetConsumerListByGroupResponseBody.h"
#include "protocol/HeartbeatData.h"
#include "protocol/LockBatchBody.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"
#include "protocol/TopicRouteData.h"
#include "transport/ClientRemotingProcessor.h"
#include "transport/ResponseFuture.h"
#include "transport/TcpRemotingClient.h"
#include "transport/TcpTransport.h"

namespace ostrevia {

namespace {

// The snapshot is written by this client; anything larger is not one of ours.
const std::streamsize MAX_SNAPSHOT_BYTES = 64 * 1024;

// Serialises the writers of the shared temporary file "nameserver_addr.bak": several client
// factories of one process write their snapshots through it.
std::mutex g_snapshotFileLock;

// The request codes that brokers send to clients.
const int BROKER_REQUEST_CODES[] = {39, 220, 221, 307, 40, 309};

// Keeps an exception from carrying an empty text: a response with no remark yields the fallback,
// for example "send response without header". The fallback becomes a std::string, so it must not
// be null.
std::string remarkOr(const RemotingCommand& response, const char* fallback) {
  const std::string remark = response.getRemark();
  return remark.empty() ? fallback : remark;
}

// The body travels twice: as the frame's bytes and as the copy the request signature covers.
void setRequestBody(RemotingCommand& request, const std::string& body) {
  request.SetBody(body.data(), static_cast<int>(body.size()));
  request.setMsgBody(body);
}

// Lock, unlock and heartbeat requests carry their JSON body and no header.
template <typename Body>
void setEncodedBody(RemotingCommand& request, Body& requestBody) {
  // Encode fills the string first, and setRequestBody then stores it in both places of the
  // request. This has to happen before signAndEncode, or the signature and the frame would lack
  // the body.
  std::string body;
  requestBody.Encode(body);
  setRequestBody(request, body);
}

// The queue-addressed headers of the offset queries.
template <typename Header>
Header* queueHeader(const std::string& topic, int queueId) {
  // Works for header types that have topic and queueId members. The raw pointer goes to a
  // RemotingCommand constructor; searchOffset sets the timestamp in between, as the request must
  // be complete before it is signed.
  Header* header = new Header();
  header->topic = topic;
  header->queueId = queueId;
  return header;
}

// A broker's refusal, as every broker call reports it: its remark and its code.
[[noreturn]] void throwBrokerError(const RemotingCommand& response) {
  // The function is marked noreturn, which is why the default case of processPullResponse can end
  // with this call and needs no break.
  THROW_MQEXCEPTION(MQBrokerException, response.getRemark(), response.getCode());
}

// SUCCESS is the one code that passes. Sends and pulls must not be routed through here: codes such
// as FLUSH_SLAVE_TIMEOUT or PULL_NO_NEW_MSG are results to them and would turn into exceptions.
void checkSuccess(const RemotingCommand& response) {
  if (response.getCode() != SUCCESS) throwBrokerError(response);
}

// A name server's answer to a route request: the route (the caller owns it), or null with why
// it is missing in *why.
TopicRouteData* routeOfResponse(const RemotingCommand& response, const std::string& topic, std::string* why) {
  TopicRouteData* route = nullptr;
  switch (response.getCode()) {
    case SUCCESS: {
      const MemoryBlock* body = response.GetBody();
      // An empty body is not decoded, so route stays null and ends in the same failure text as a
      // body that decodes to nothing. A SUCCESS code alone therefore does not guarantee a route.
      if (body->getSize() > 0) route = TopicRouteData::Decode(body);
      if (route == nullptr) *why = "the name server sent no usable route of topic " + topic;
      break;
    }
    case NO_TOPIC_ROUTE:
      *why = "the name server has no route of topic " + topic;
      break;
    default:
      // Any other code is logged and also put into the text with the remark, so that a caller who
      // only sees the failure string still learns what the name server said.
      LOG_WARN("%s,%d", response.getRemark().c_str(), response.getCode());
      *why = "the name server answered the route request with code " +
             UtilAll::to_string(static_cast<int64_t>(response.getCode())) + ": " + response.getRemark();
      break;
  }
  return route;
}

// The answer to a route request sent without waiting, turned into a route or a failure text.
class RouteCallbackWrap : public AsyncCallbackWrap {
 public:
  // The base class gets a null callback because the outcome goes to the done handler instead. The
  // transport is held weakly: waiting for an answer does not keep the connection alive, and an
  // expired pointer later counts as a lost connection.
  RouteCallbackWrap(MQClientAPIImpl* api, std::string topic, std::weak_ptr<TcpTransport> transport, int timeoutMillis,
                    MQClientAPIImpl::RouteHandler done)
      : AsyncCallbackWrap(nullptr, api),
        m_topic(std::move(topic)),
        m_transport(std::move(transport)),
        m_timeoutMillis(timeoutMillis),
        m_done(std::move(done)) {}

  // Takes the response away from the future and clears the future's pointer, so that the object
  // deleted here is not still referenced there. This happens before the claim, so the response is
  // freed even when the claim fails. The handler runs only after a successful claim and receives
  // either a route, which it then owns, or null with a reason.
  void operationComplete(ResponseFuture* future, bool /*produceNext*/) override {
    std::unique_ptr<RemotingCommand> response(future->getCommand());
    future->setResponse(nullptr);
    if (!claimCompletion()) return;
    if (!response) {
      m_done(nullptr, noAnswerReason());
      return;
    }
    std::string why;
    TopicRouteData* route = routeOfResponse(*response, m_topic, &why);
    m_done(route, why);
  }

  // Goes through the same claim as operationComplete and onShutdown, so a request that has already
  // been completed does not reach the handler again by this path.
  void onException() override {
    if (claimCompletion()) m_done(nullptr, noAnswerReason());
  }
  void onShutdown() override {
    if (claimCompletion()) m_done(nullptr, "the client was shut down before a response came");
  }
  asyncCallBackType getCallbackType() override { return asyncCallbackWrap; }

 private:
  // Tells a broken connection from a slow name server. If the transport is gone or no longer in
  // the connected state, the connection is blamed; only with a live connection is the missing
  // answer put down to the time-out.
  std::string noAnswerReason() const {
    std::shared_ptr<TcpTransport> transport = m_transport.lock();
    if (!transport || transport->getTcpConnectStatus() != TCP_CONNECT_SUCCESS) {
      return "connection to the name server lost before the response came";
    }
    return "no response from the name server within " + UtilAll::to_string(static_cast<int64_t>(m_timeoutMillis)) +
           " ms";
  }

  std::string m_topic;
  std::weak_ptr<TcpTransport> m_transport;
  // Holds the time that was left when the request was sent, not the caller's full time-out. With
  // 3000 ms allowed and 1200 ms spent on connecting, this is 1800, and the failure text says 1800
  // ms.
  int m_timeoutMillis;
  MQClientAPIImpl::RouteHandler m_done;
};

}  // namespace

MQClientAPIImpl::MQClientAPIImpl(const std::string& mqClientId, ClientRemotingProcessor* processor,
                                 int pullThreadNum, uint64_t tcpConnectTimeout, uint64_t tcpTransportTryLockTimeout,
                                 std::string unitName)
    : m_remotingClient(new TcpRemotingClient(pullThreadNum, tcpConnectTimeout, tcpTransportTryLockTimeout)),
      m_topAddressing(new TopAddressing(std::move(unitName))),
      m_firstFetchNameSrv(true),
      m_mqClientId(mqClientId) {
  // A null handler would be called for every broker request: leave the codes unhandled instead.
  if (processor != nullptr) {
    // One processor serves all the codes in the table. A new kind of broker request has to be
    // added to BROKER_REQUEST_CODES, or it will not be registered here.
    for (int code : BROKER_REQUEST_CODES) {
      m_remotingClient->registerProcessor(static_cast<MQRequestCode>(code), processor);
    }
  }
}

MQClientAPIImpl::~MQClientAPIImpl() {}

void MQClientAPIImpl::stopAllTcpTransportThread(bool failPendingSends) {
  m_remotingClient->stopAllTcpTransportThread(failPendingSends);
}

void MQClientAPIImpl::updateNameServerAddr(const std::string& addrs) {
  if (m_remotingClient) m_remotingClient->updateNameServerAddressList(addrs);
}

void MQClientAPIImpl::callSignatureBeforeRequest(const std::string& addr, RemotingCommand& request,
                                                 const SessionCredentials& sessionCredentials) {
  ClientRPCHook rpcHook(sessionCredentials);
  rpcHook.doBeforeRequest(addr, request);
}

// The order matters: the hook works on the request object, and Encode turns that object into the
// bytes to send. Encoding first would leave whatever the hook adds out of the frame. Header and
// body must be set before this call.
void MQClientAPIImpl::signAndEncode(const std::string& addr, RemotingCommand& request,
                                    const SessionCredentials& sessionCredentials) {
  callSignatureBeforeRequest(addr, request, sessionCredentials);
  request.Encode();
}

// Explains a null response, with the most specific cause first. A stopped client comes before a
// connect failure, and the time-out is what remains when neither applies. An empty addr stands for
// the name server, so ("", 3000) gives "no response from the name server within 3000 ms".
std::string MQClientAPIImpl::noResponseReason(const std::string& addr, int timeoutMillis) const {
  if (m_remotingClient->isStopped()) {
    return "the client was shut down before a response came";
  }
  const std::string connectFailure = TcpRemotingClient::lastConnectFailure();
  if (!connectFailure.empty()) {
    return connectFailure;
  }
  return "no response from " + (addr.empty() ? std::string("the name server") : addr) + " within " +
         UtilAll::to_string(static_cast<int64_t>(timeoutMillis)) + " ms";
}

// Returns null when there was no answer and does not look at the response code, so each caller
// must handle both. The unique_ptr takes over the raw pointer from invokeSync and frees the
// response on every path, exceptions included.
std::unique_ptr<RemotingCommand> MQClientAPIImpl::callSync(const std::string& addr, RemotingCommand& request,
                                                           int timeoutMillis,
                                                           const SessionCredentials& sessionCredentials) {
  signAndEncode(addr, request, sessionCredentials);
  return std::unique_ptr<RemotingCommand>(m_remotingClient->invokeSync(addr, request, timeoutMillis));
}

// A returned response is non-null and has the code SUCCESS, so callers can read it without
// checking again. No answer throws MQBrokerException with code -1 and the real reason attached as
// its cause; a refusal throws with the broker's own remark and code.
std::unique_ptr<RemotingCommand> MQClientAPIImpl::callBroker(const std::string& addr, RemotingCommand& request,
                                                             int timeoutMillis,
                                                             const SessionCredentials& sessionCredentials) {
  std::unique_ptr<RemotingCommand> response = callSync(addr, request, timeoutMillis, sessionCredentials);
  if (!response) {
    MQBrokerException e("response is null", -1, sourcePathOf(__FILE__).c_str(), __LINE__);
    e.SetCause(MQClientException(noResponseReason(addr, timeoutMillis), -1, sourcePathOf(__FILE__).c_str(),
                                 __LINE__));
    throw e;
  }
  checkSuccess(*response);
  return response;
}

// There is no response to inspect, so a normal return does not say that the broker received or
// accepted the request.
void MQClientAPIImpl::callOneway(const std::string& addr, RemotingCommand& request,
                                 const SessionCredentials& sessionCredentials) {
  signAndEncode(addr, request, sessionCredentials);
  m_remotingClient->invokeOneway(addr, request);
}

// The wrapper is passed by reference to its unique_ptr so that ownership depends on the result. On
// true it has been given up and wrap is empty; on false the caller still holds it and can report
// the failure through it, as sendMessageAsync does.
bool MQClientAPIImpl::callAsync(const std::string& addr, RemotingCommand& request,
                                std::unique_ptr<AsyncCallbackWrap>& wrap, int64_t timeoutMillis,
                                const SessionCredentials& sessionCredentials) {
  signAndEncode(addr, request, sessionCredentials);
  if (!m_remotingClient->invokeAsync(addr, request, wrap.get(), timeoutMillis)) return false;
  wrap.release();  // the response future owns it now
  return true;
}

// Returns true only if every byte was written and the file closed without error. Empty data is
// refused before fopen, because opening with "wb" would already have truncated an existing file.
bool MQClientAPIImpl::writeDataToFile(const std::string& fileName, const std::string& data, bool isSync) {
  if (data.empty()) return false;
  FILE* file = std::fopen(fileName.c_str(), "wb");
  if (file == nullptr) {
    LOG_ERROR("fopen failed, filename:%s", fileName.c_str());
    return false;
  }
  size_t written = 0;
  while (written < data.size()) {
    // fwrite may take fewer bytes than asked for, so the loop continues behind what was accepted.
    // With 10 bytes of data and a first call that takes 4, the next one starts at offset 4 and
    // asks for 6. A call that takes nothing ends the loop as an error, otherwise it would spin
    // forever.
    const size_t n = std::fwrite(data.data() + written, 1, data.size() - written, file);
    if (n == 0 || std::ferror(file)) {
      LOG_ERROR("write data fail, data len:%zu, file:%s, msg:%s", data.size(), fileName.c_str(), std::strerror(errno));
      std::fclose(file);
      return false;
    }
    written += n;
  }
  if (isSync) {
    LOG_INFO("fsync with filename:%s", fileName.c_str());
    // The rename that follows must not publish a file whose bytes are still in our buffer.
    if (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0) {
      LOG_ERROR("write data fail, data len:%zu, file:%s, msg:%s", data.size(), fileName.c_str(), std::strerror(errno));
      std::fclose(file);
      return false;
    }
  }
  // stdio may hold data back until the file is closed, so without isSync a full disk can show up
  // only here. That is why the result of fclose counts as a write result.
  if (std::fclose(file) != 0) {
    LOG_ERROR("write data fail, data len:%zu, file:%s, msg:%s", data.size(), fileName.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Gives each instance name its own snapshot. For the client id "host@app/1" the second part is
// "app/1", the slash becomes an underscore, and the file is dir/nameserver_addr-app_1. An id that
// does not split into exactly two parts uses the suffix DEFAULT, so all such clients share one
// file.
std::string MQClientAPIImpl::snapshotFileName(const std::string& dir) const {
  std::vector<std::string> parts;
  std::string suffix = "DEFAULT";
  if (UtilAll::Split(parts, m_mqClientId, '@') == 2) {
    suffix = parts[1];
    // The instance name comes from the application: it must not lead the file elsewhere.
    for (char& c : suffix) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_')) c = '_';
    }
  } else {
    LOG_ERROR("split mqClientId:%s fail", m_mqClientId.c_str());
  }
  return dir + "/nameserver_addr-" + suffix;
}

// The lock spans both the write and the rename. If it were released in between, another writer
// could truncate the shared temporary file, and this call would then publish the other's partial
// content. A failed write returns before the rename and leaves the old snapshot in place.
bool MQClientAPIImpl::replaceSnapshot(const std::string& dir, const std::string& fileName, const std::string& data) {
  std::lock_guard<std::mutex> lock(g_snapshotFileLock);
  const std::string tmpFile = dir + "/nameserver_addr.bak";
  if (!writeDataToFile(tmpFile, data, true)) return false;
  if (!UtilAll::ReplaceFile(tmpFile, fileName)) {
    LOG_ERROR("rename %s to %s failed", tmpFile.c_str(), fileName.c_str());
    return false;
  }
  return true;
}

// Asks the addressing service first and falls back to the snapshot only while no list is in force;
// a failed lookup later on simply keeps the current list. m_nameSrvLock is held throughout,
// including the lookup and the file work, so concurrent callers wait. It is taken before
// g_snapshotFileLock, and that order must be kept. Standard exceptions are logged here and the
// list in force is returned.
std::string MQClientAPIImpl::fetchNameServerAddr(const std::string& nsDomain) {
  std::lock_guard<std::mutex> lock(m_nameSrvLock);
  try {
    const std::string homeDir = UtilAll::getHomeDirectory();
    const std::string storePath = homeDir + "/logs/ostrevia-cpp/snapshot";
    boost::system::error_code ec;
    // With an error code argument, exists reports a failure as false instead of throwing. Creation
    // is then attempted, and it sets ec anew, so the check below judges the outcome of the
    // creation alone.
    if (!boost::filesystem::exists(storePath, ec)) {
      boost::filesystem::create_directories(storePath, ec);
      if (ec || !boost::filesystem::is_directory(storePath)) {
        LOG_ERROR("create data dir:%s error", storePath.c_str());
        return "";
      }
    }
    const std::string fileName = snapshotFileName(storePath);

    const std::string nameSrvAddr = m_topAddressing->fetchNSAddr(nsDomain);
    if (!nameSrvAddr.empty()) {
      m_firstFetchNameSrv = false;
      // An unchanged list needs neither an update of the remoting client nor another synced file
      // write, so repeated polling stays cheap.
      if (nameSrvAddr == m_nameSrvAddr) return m_nameSrvAddr;
      LOG_INFO("name server address changed, old: %s, new: %s", m_nameSrvAddr.c_str(), nameSrvAddr.c_str());
      updateNameServerAddr(nameSrvAddr);
      // Assigned only after the remoting client has taken the list. If that call throws, the old
      // value stays, and the next fetch sees the difference again and retries.
      m_nameSrvAddr = nameSrvAddr;
      replaceSnapshot(storePath, fileName, m_nameSrvAddr);
    } else if (m_nameSrvAddr.empty()) {
      LOG_INFO("Load the name server snapshot local file:%s", fileName.c_str());
      if (!boost::filesystem::exists(fileName)) {
        LOG_WARN("The name server snapshot local file not exists");
      } else {
        std::ifstream in(fileName, std::ios::binary);
        std::string content;
        // Asks for one byte more than the limit in order to detect an oversized file without
        // reading all of it. The limit is 65536 bytes: a file of exactly that size yields a count
        // of 65536 and passes the size check, while any larger file yields 65537 and is rejected.
        content.resize(static_cast<size_t>(MAX_SNAPSHOT_BYTES) + 1);
        in.read(&content[0], MAX_SNAPSHOT_BYTES + 1);
        // A file shorter than the buffer makes read stop early and set the fail bit, which is the
        // normal case here. gcount still tells how many bytes arrived, and the padding behind them
        // must go before the content is validated.
        content.resize(static_cast<size_t>(in.gcount()));
        // A damaged or foreign file must not become the list in force.
        if (content.size() > static_cast<size_t>(MAX_SNAPSHOT_BYTES) || !isValidNameServerList(content)) {
          LOG_ERROR("The name server snapshot local file:%s is malformed, ignored", fileName.c_str());
        } else {
          updateNameServerAddr(content);
          m_nameSrvAddr = content;
        }
      }
    }

    // Makes up for a missing snapshot while a list is in force, for instance when the write above
    // failed or when the file was removed and the lookup returned nothing.
    if (!boost::filesystem::exists(fileName) && !m_nameSrvAddr.empty()) {
      replaceSnapshot(storePath, fileName, m_nameSrvAddr);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("fetchNameServerAddr failed:%s", e.what());
  }
  return m_nameSrvAddr;
}

// Blocks until an answer or the time-out. The caller owns the returned route. On null, *failure
// gets the reason if a string was passed; on success *failure is not touched, so it must not be
// read as a status.
TopicRouteData* MQClientAPIImpl::getTopicRouteInfoFromNameServer(const std::string& topic, int timeoutMillis,
                                                                 const SessionCredentials& sessionCredentials,
                                                                 std::string* failure) {
  RemotingCommand request(GET_TOPIC_ROUTE_INFO, new GetRouteInfoRequestHeader(topic));
  // The empty address asks the remoting client for the chosen name server.
  std::unique_ptr<RemotingCommand> response = callSync("", request, timeoutMillis, sessionCredentials);
  std::string why;
  TopicRouteData* route = nullptr;
  if (!response) {
    why = noResponseReason("", timeoutMillis);
  } else {
    route = routeOfResponse(*response, topic, &why);
  }
  if (route == nullptr && failure != nullptr) *failure = why;
  return route;
}

// Never waits for the connection or the answer; the outcome reaches done, which may run before
// this method returns. One deadline covers connecting and waiting together, and a time-out of zero
// or less puts it at the present moment.
void MQClientAPIImpl::getTopicRouteInfoFromNameServerNoWait(const std::string& topic, int timeoutMillis,
                                                            const SessionCredentials& sessionCredentials,
                                                            RouteHandler done) {
  typedef std::chrono::steady_clock Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis > 0 ? timeoutMillis : 0);
  // The lambda may run after the caller's frame is gone, so it captures copies of the topic, the
  // credentials and the handler rather than references.
  const SessionCredentials credentials = sessionCredentials;
  // The request is built once it has a connection: its time-out is what is left then.
  auto sendOn = [this, topic, timeoutMillis, deadline, credentials, done](const std::shared_ptr<TcpTransport>& transport,
                                                           const std::string& failure) {
    if (!transport) {
      done(nullptr, failure);
      return;
    }
    // The cast cuts off fractions, so less than one whole millisecond counts as expired. Of a 3000
    // ms time-out with 1200 ms spent on connecting, about 1800 ms are left for the answer.
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      done(nullptr, "no response from the name server within " +
                        UtilAll::to_string(static_cast<int64_t>(timeoutMillis)) + " ms");
      return;
    }
    RemotingCommand request(GET_TOPIC_ROUTE_INFO, new GetRouteInfoRequestHeader(topic));
    signAndEncode("", request, credentials);
    std::unique_ptr<AsyncCallbackWrap> wrap(
        new RouteCallbackWrap(this, topic, transport, static_cast<int>(left), done));
    if (!m_remotingClient->invokeAsyncOn("", transport, request, wrap.get(), left)) {
      // The request was not taken on, so no response will reach the wrapper. The handler is called
      // directly, and the wrapper is freed by its unique_ptr.
      done(nullptr, "the client was shut down before a response came");
      return;
    }
    wrap.release();  // the response future owns it now
  };
  std::shared_ptr<TcpTransport> transport;
  std::string failure;
  switch (m_remotingClient->getTransportNoWait("", deadline, transport, failure, sendOn)) {
    case TcpRemotingClient::Connection::READY:
      // The connection already exists, so the request goes out on the calling thread through the
      // same lambda that a pending connection would use.
      sendOn(transport, std::string());
      break;
    case TcpRemotingClient::Connection::FAILED:
      done(nullptr, failure);
      break;
    // Nothing is reported here, because the outcome is not known yet. sendOn was handed to
    // getTransportNoWait and takes either a transport or a failure text; calling done as well
    // would report the request twice.
    case TcpRemotingClient::Connection::PENDING:
      break;
  }
}

// Sends on a connection the caller already has. The wrapper is a plain pointer that is neither
// freed nor notified here, so on false the caller has to deal with it.
bool MQClientAPIImpl::sendMessageNoWait(const std::string& addr, const std::shared_ptr<TcpTransport>& transport,
                                        const MQMessage& msg, SendMessageRequestHeader* pRequestHeader,
                                        int timeoutMillis, AsyncCallbackWrap* wrap,
                                        const SessionCredentials& sessionCredentials) {
  RemotingCommand request(SEND_MESSAGE, pRequestHeader);
  request.SetBodyRef(msg.getBody());  // the message outlives the request
  signAndEncode(addr, request, sessionCredentials);
  return m_remotingClient->invokeAsyncOn(addr, transport, request, wrap, timeoutMillis);
}

// Only the synchronous mode returns a result with content. Asynchronous and one-way sends return a
// default SendResult that says nothing about the message; the asynchronous outcome goes to
// pSendCallback.
SendResult MQClientAPIImpl::sendMessage(const std::string& addr, const std::string& brokerName, const MQMessage& msg,
                                        SendMessageRequestHeader* pRequestHeader, int timeoutMillis,
                                        int communicationMode, SendCallback* pSendCallback,
                                        const SessionCredentials& sessionCredentials) {
  RemotingCommand request(SEND_MESSAGE, pRequestHeader);
  request.SetBodyRef(msg.getBody());  // the message outlives the request

  switch (communicationMode) {
    case COMMUNICATION_MODE_SYNC:
      return sendMessageSync(addr, brokerName, msg, request, timeoutMillis, sessionCredentials);
    case COMMUNICATION_MODE_ASYNC:
      sendMessageAsync(addr, brokerName, msg, request, pSendCallback, timeoutMillis, sessionCredentials);
      break;
    case COMMUNICATION_MODE_ONEWAY:
      callOneway(addr, request, sessionCredentials);
      break;
    default:
      break;
  }
  return SendResult();
}

// Uses callSync rather than callBroker because codes other than SUCCESS can still mean an accepted
// message; processSendResponse decides that. A missing answer is thrown as MQClientException, with
// the reason from noResponseReason as its cause.
SendResult MQClientAPIImpl::sendMessageSync(const std::string& addr, const std::string& brokerName,
                                            const MQMessage& msg, RemotingCommand& request, int timeoutMillis,
                                            const SessionCredentials& sessionCredentials) {
  std::unique_ptr<RemotingCommand> response = callSync(addr, request, timeoutMillis, sessionCredentials);
  if (!response) {
    MQClientException e("response is null", -1, sourcePathOf(__FILE__).c_str(), __LINE__);
    e.SetCause(MQClientException(noResponseReason(addr, timeoutMillis), -1, sourcePathOf(__FILE__).c_str(),
                                 __LINE__));
    throw e;
  }
  LOG_DEBUG("sendMessageSync success:Message [topic=%s, flag=%d, tag=%s] to addr:%s,brokername:%s",
            msg.getTopic().c_str(), msg.getFlag(), msg.getTags().c_str(), addr.c_str(), brokerName.c_str());
  try {
    return processSendResponse(brokerName, msg, response.get());
  } catch (...) {
    LOG_ERROR("send error");
    throw;
  }
}

void MQClientAPIImpl::sendMessageAsync(const std::string& addr, const std::string& brokerName,
                                       const MQMessage& msg, RemotingCommand& request,
                                       SendCallback* pSendCallback, int64_t timeoutMillis,
                                       const SessionCredentials& sessionCredentials) {
  std::unique_ptr<AsyncCallbackWrap> wrap(new SendCallbackWrap(brokerName, msg, pSendCallback, this));
  if (callAsync(addr, request, wrap, timeoutMillis, sessionCredentials)) return;
  LOG_ERROR("sendMessageAsync failed to addr:%s", addr.c_str());
  // callAsync returned false, so the wrapper still belongs to this method. Its onException is how
  // the failure is passed on, as the method itself neither returns a status nor throws for it.
  wrap->onException();
}

// Separates accepted sends from refused ones. The flush and slave codes become a status in the
// result, so FLUSH_DISK_TIMEOUT returns SEND_FLUSH_DISK_TIMEOUT and does not throw; callers that
// need full durability must check the status. Any code not listed throws with the broker's remark
// and code.
SendResult MQClientAPIImpl::processSendResponse(const std::string& brokerName, const MQMessage& msg,
                                                RemotingCommand* pResponse) {
  SendStatus sendStatus = SEND_OK;
  switch (pResponse->getCode()) {
    case SUCCESS:
      sendStatus = SEND_OK;
      break;
    case FLUSH_DISK_TIMEOUT:
      sendStatus = SEND_FLUSH_DISK_TIMEOUT;
      break;
    case FLUSH_SLAVE_TIMEOUT:
      sendStatus = SEND_FLUSH_SLAVE_TIMEOUT;
      break;
    case SLAVE_NOT_AVAILABLE:
      sendStatus = SEND_SLAVE_NOT_AVAILABLE;
      break;
    default:
      LOG_ERROR("processSendResponse error remark:%s, error code:%d", pResponse->getRemark().c_str(),
                pResponse->getCode());
      THROW_MQEXCEPTION(MQClientException, pResponse->getRemark(), pResponse->getCode());
  }

  // An accepted send must say where the message went; without its header nothing can be told.
  SendMessageResponseHeader* responseHeader = dynamic_cast<SendMessageResponseHeader*>(pResponse->getCommandHeader());
  if (responseHeader == nullptr) {
    LOG_ERROR("processSendResponse error remark:%s, error code:%d", pResponse->getRemark().c_str(),
              pResponse->getCode());
    THROW_MQEXCEPTION(MQClientException, remarkOr(*pResponse, "send response without header"), pResponse->getCode());
  }

  MQMessageQueue messageQueue(msg.getTopic(), brokerName, responseHeader->queueId);
  // The result carries two ids: this one is read from the message's own properties, while msgId
  // comes from the broker's response header.
  const std::string uniqMsgId = msg.getProperty(MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX);
  return SendResult(sendStatus, uniqMsgId, responseHeader->msgId, messageQueue, responseHeader->queueOffset);
}

// A null return has two meanings: in synchronous mode the pull failed, in asynchronous mode it was
// handed over and the result will go to the callback.
PullResult* MQClientAPIImpl::pullMessage(const std::string& addr, PullMessageRequestHeader* pRequestHeader,
                                         int timeoutMillis, int communicationMode, PullCallback* pullCallback,
                                         void* pArg, const SessionCredentials& sessionCredentials) {
  RemotingCommand request(PULL_MESSAGE, pRequestHeader);

  switch (communicationMode) {
    case COMMUNICATION_MODE_SYNC:
      return pullMessageSync(addr, request, timeoutMillis, sessionCredentials);
    case COMMUNICATION_MODE_ASYNC:
      pullMessageAsync(addr, request, timeoutMillis, pullCallback, pArg, sessionCredentials);
      return nullptr;
    default:
      return nullptr;
  }
}

// Reports failure as null and not as an exception: no answer gives null directly, and an
// MQException from processPullResponse is logged first. A non-null result belongs to the caller.
PullResult* MQClientAPIImpl::pullMessageSync(const std::string& addr, RemotingCommand& request, int timeoutMillis,
                                             const SessionCredentials& sessionCredentials) {
  std::unique_ptr<RemotingCommand> response = callSync(addr, request, timeoutMillis, sessionCredentials);
  if (!response) return nullptr;
  try {
    return processPullResponse(response.get());
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
    return nullptr;
  }
}

void MQClientAPIImpl::pullMessageAsync(const std::string& addr, RemotingCommand& request, int timeoutMillis,
                                       PullCallback* pullCallback, void* pArg,
                                       const SessionCredentials& sessionCredentials) {
  std::unique_ptr<AsyncCallbackWrap> wrap(new PullCallbackWarp(pullCallback, this, pArg));
  if (callAsync(addr, request, wrap, timeoutMillis, sessionCredentials)) return;
  LOG_ERROR("pullMessageAsync failed of addr:%s", addr.c_str());
  // Unlike sendMessageAsync, a pull that could not be started is thrown to the caller and the
  // callback is not notified here. The wrapper is freed by its unique_ptr as the exception leaves.
  THROW_MQEXCEPTION(MQClientException, "pullMessageAsync failed", -1);
}

// Finding no message, no matching message or an illegal offset are regular results, because their
// header still carries the next offset to pull from. Any other code throws. The result is
// allocated with new and passes to the caller.
PullResult* MQClientAPIImpl::processPullResponse(RemotingCommand* pResponse) {
  PullStatus pullStatus = NO_NEW_MSG;
  switch (pResponse->getCode()) {
    case SUCCESS:
      pullStatus = FOUND;
      break;
    case PULL_NO_NEW_MSG:
      pullStatus = NO_NEW_MSG;
      break;
    case PULL_NO_MATCHED_MSG:
      pullStatus = NO_MATCHED_MSG;
      break;
    case PULL_OFFSET_ILLEGAL:
      pullStatus = OFFSET_ILLEGAL;
      break;
    default:
      throwBrokerError(*pResponse);
  }

  PullMessageResponseHeader* responseHeader = dynamic_cast<PullMessageResponseHeader*>(pResponse->getCommandHeader());
  if (responseHeader == nullptr) {
    LOG_ERROR("processPullResponse:responseHeader is NULL");
    THROW_MQEXCEPTION(MQClientException, "processPullResponse:responseHeader is NULL", -1);
  }

  const MemoryBlock* body = pResponse->GetBody();
  if (body->getSize() <= 0) {
    // FOUND promises messages, so an empty body contradicts it and is rejected. For the other
    // three statuses an empty body is normal, and the result is built from the offsets alone.
    if (pullStatus == FOUND) {
      THROW_MQEXCEPTION(MQClientException, "memoryBody size is 0, but pullStatus equals found", -1);
    }
    return new PullResultExt(pullStatus, responseHeader->nextBeginOffset, responseHeader->minOffset,
                             responseHeader->maxOffset, static_cast<int>(responseHeader->suggestWhichBrokerId));
  }
  return new PullResultExt(pullStatus, responseHeader->nextBeginOffset, responseHeader->minOffset,
                           responseHeader->maxOffset, static_cast<int>(responseHeader->suggestWhichBrokerId), *body);
}

// Shared end of all the offset queries. Each cast yields null unless the header has exactly that
// kind, so at most one matches, and a null header falls through them all. The throw at the end
// therefore carries the SUCCESS code, since callBroker has already turned away every other. A new
// query type needs its own line here.
int64_t MQClientAPIImpl::queryOffsetValue(const std::string& addr, RemotingCommand& request, int timeoutMillis,
                                          const SessionCredentials& sessionCredentials) {
  std::unique_ptr<RemotingCommand> response = callBroker(addr, request, timeoutMillis, sessionCredentials);
  // The header was typed by the request code; a success without one carries no value to read.
  CommandHeader* header = response->getCommandHeader();
  if (auto* h = dynamic_cast<GetMinOffsetResponseHeader*>(header)) return h->offset;
  if (auto* h = dynamic_cast<GetMaxOffsetResponseHeader*>(header)) return h->offset;
  if (auto* h = dynamic_cast<SearchOffsetResponseHeader*>(header)) return h->offset;
  if (auto* h = dynamic_cast<QueryConsumerOffsetResponseHeader*>(header)) return h->offset;
  // The one query whose value is a time and not an offset; it shares the int64_t return type.
  if (auto* h = dynamic_cast<GetEarliestMsgStoretimeResponseHeader*>(header)) return h->timestamp;
  THROW_MQEXCEPTION(MQBrokerException, remarkOr(*response, "response header is null"), response->getCode());
}

int64_t MQClientAPIImpl::getMinOffset(const std::string& addr, const std::string& topic, int queueId,
                                      int timeoutMillis, const SessionCredentials& sessionCredentials) {
  RemotingCommand request(GET_MIN_OFFSET, queueHeader<GetMinOffsetRequestHeader>(topic, queueId));
  return queryOffsetValue(addr, request, timeoutMillis, sessionCredentials);
}

int64_t MQClientAPIImpl::getMaxOffset(const std::string& addr, const std::string& topic, int queueId,
                                      int timeoutMillis, const SessionCredentials& sessionCredentials) {
  RemotingCommand request(GET_MAX_OFFSET, queueHeader<GetMaxOffsetRequestHeader>(topic, queueId));
  return queryOffsetValue(addr, request, timeoutMillis, sessionCredentials);
}

int64_t MQClientAPIImpl::searchOffset(const std::string& addr, const std::string& topic, int queueId,
                                      int64_t timestamp, int timeoutMillis,
                                      const SessionCredentials& sessionCredentials) {
  SearchOffsetRequestHeader* header = queueHeader<SearchOffsetRequestHeader>(topic, queueId);
  header->timestamp = timestamp;
  RemotingCommand request(SEARCH_OFFSET, header);
  return queryOffsetValue(addr, request, timeoutMillis, sessionCredentials);
}

int64_t MQClientAPIImpl::getEarliestMsgStoretime(const std::string& addr, const std::string& topic, int queueId,
                                                 int timeoutMillis, const SessionCredentials& sessionCredentials) {
  RemotingCommand request(GET_EARLIEST_MSG_STORETIME,
                          queueHeader<GetEarliestMsgStoretimeRequestHeader>(topic, queueId));
  return queryOffsetValue(addr, request, timeoutMillis, sessionCredentials);
}

int64_t MQClientAPIImpl::queryConsumerOffset(const std::string& addr,
                                             QueryConsumerOffsetRequestHeader* pRequestHeader, int timeoutMillis,
                                             const SessionCredentials& sessionCredentials) {
  RemotingCommand request(QUERY_CONSUMER_OFFSET, pRequestHeader);
  return queryOffsetValue(addr, request, timeoutMillis, sessionCredentials);
}

void MQClientAPIImpl::updateConsumerOffset(const std::string& addr, UpdateConsumerOffsetRequestHeader* pRequestHeader,
                                           int timeoutMillis, const SessionCredentials& sessionCredentials) {
  RemotingCommand request(UPDATE_CONSUMER_OFFSET, pRequestHeader);
  // The response is dropped on purpose: callBroker has already thrown if the broker refused or did
  // not answer, so returning normally means the offset was accepted.
  callBroker(addr, request, timeoutMillis, sessionCredentials);
}

// The time-out is ignored since nothing is waited for. A refused or lost update goes unnoticed
// here; use updateConsumerOffset where that matters.
void MQClientAPIImpl::updateConsumerOffsetOneway(const std::string& addr,
                                                 UpdateConsumerOffsetRequestHeader* pRequestHeader,
                                                 int /*timeoutMillis*/, const SessionCredentials& sessionCredentials) {
  RemotingCommand request(UPDATE_CONSUMER_OFFSET, pRequestHeader);
  callOneway(addr, request, sessionCredentials);
}

// Throws on a missing answer, a refusal or an empty body, and in those cases consumerIdList has
// not been touched.
void MQClientAPIImpl::getConsumerIdListByGroup(const std::string& addr, const std::string& consumerGroup,
                                               std::vector<std::string>& consumerIdList, int timeoutMillis,
                                               const SessionCredentials& sessionCredentials) {
  GetConsumerListByGroupRequestHeader* header = new GetConsumerListByGroupRequestHeader();
  header->consumerGroup = consumerGroup;
  RemotingCommand request(GET_CONSUMER_ID_LIST_BY_GROUP, header);
  std::unique_ptr<RemotingCommand> response = callBroker(addr, request, timeoutMillis, sessionCredentials);
  const MemoryBlock* body = response->GetBody();
  // A group without consumers is refused like an error, with the success code in it.
  if (body->getSize() <= 0) throwBrokerError(*response);
  GetConsumerListByGroupResponseBody::Decode(body, consumerIdList);
}

void MQClientAPIImpl::consumerSendMessageBack(MQMessageExt& msg, const std::string& consumerGroup, int delayLevel,
                                              int timeoutMillis, const SessionCredentials& sessionCredentials) {
  ConsumerSendMsgBackRequestHeader* header = new ConsumerSendMsgBackRequestHeader();
  header->group = consumerGroup;
  header->delayLevel = delayLevel;
  header->offset = msg.getCommitLogOffset();
  RemotingCommand request(CONSUMER_SEND_MESSAGE_BACK, header);
  // The request goes to the host that stored the message, taken from the message itself, because
  // the commit log offset in the header only has a meaning on that broker. The message body is not
  // sent along.
  callBroker(socketAddress2IPPort(msg.getStoreHost()), request, timeoutMillis, sessionCredentials);
}

void MQClientAPIImpl::lockBatchMQ(const std::string& addr, LockBatchRequestBody* requestBody,
                                  std::vector<MQMessageQueue>& mqs, int timeoutMillis,
                                  const SessionCredentials& sessionCredentials) {
  RemotingCommand request(LOCK_BATCH_MQ, nullptr);
  setEncodedBody(request, *requestBody);
  std::unique_ptr<RemotingCommand> response = callBroker(addr, request, timeoutMillis, sessionCredentials);
  const MemoryBlock* responseBody = response->GetBody();
  // With an empty response body mqs keeps what the caller put in, so it should be passed in empty
  // if its content is to be read as the queues that were locked.
  if (responseBody->getSize() > 0) LockBatchResponseBody::Decode(responseBody, mqs);
}

void MQClientAPIImpl::unlockBatchMQ(const std::string& addr, UnlockBatchRequestBody* requestBody, int timeoutMillis,
                                    const SessionCredentials& sessionCredentials) {
  RemotingCommand request(UNLOCK_BATCH_MQ, nullptr);
  setEncodedBody(request, *requestBody);
  callBroker(addr, request, timeoutMillis, sessionCredentials);
}

// Heartbeats have their own send call in the remoting client, so this method signs and encodes the
// request itself instead of going through callSync or callOneway.
void MQClientAPIImpl::sendHearbeat(const std::string& addr, HeartbeatData* pHeartbeatData,
                                   const SessionCredentials& sessionCredentials) {
  RemotingCommand request(HEARTBEAT, nullptr);
  setEncodedBody(request, *pHeartbeatData);
  signAndEncode(addr, request, sessionCredentials);
  if (m_remotingClient->invokeHeartBeat(addr, request)) {
    LOG_INFO("sendheartbeat to broker:%s success", addr.c_str());
  }
}

// Makes one attempt and passes no outcome to the caller: a missing answer returns quietly, while a
// refusal or a standard exception is only logged. It uses callSync because callBroker would turn
// the first two into exceptions.
void MQClientAPIImpl::unregisterClient(const std::string& addr, const std::string& clientID,
                                       const std::string& producerGroup, const std::string& consumerGroup,
                                       const SessionCredentials& sessionCredentials, int timeoutMillis) {
  LOG_INFO("unregisterClient to broker:%s", addr.c_str());
  try {
    RemotingCommand request(UNREGISTER_CLIENT,
                            new UnregisterClientRequestHeader(clientID, producerGroup, consumerGroup));
    std::unique_ptr<RemotingCommand> response = callSync(addr, request, timeoutMillis, sessionCredentials);
    if (!response) return;
    if (response->getCode() == SUCCESS) {
      LOG_INFO("unregisterClient to:%s success", addr.c_str());
    } else {
      LOG_WARN("unregisterClient fail:%s,%d", response->getRemark().c_str(), response->getCode());
    }
  } catch (const std::exception& e) {
    // Called on shutdown paths, which must go on whatever the broker did.
    LOG_WARN("unregisterClient fail:%s,%d", e.what(), -1);
  }
}

}  // namespace ostrevia
