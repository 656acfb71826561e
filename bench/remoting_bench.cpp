// Remoting client cost over loopback against the local broker, side by side with a raw blocking
// socket doing the same exchange (same commands, encoded and decoded the same way), so the
// difference is what the transport, the matching and the thread hand-offs add.
//   BM_SyncRoundTrip/raw      vs  BM_SyncRoundTrip/client      (invokeSync, GET_MAX_OFFSET)
//   BM_PipelinedSend/raw      vs  BM_PipelinedSend/client      (invokeAsync, SEND_MESSAGE,
//                                                                window of requests in flight)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "LocalCluster.h"
#include "common/AsyncCallbackWrap.h"
#include "common/MemoryBlock.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"
#include "transport/ResponseFuture.h"
#include "transport/TcpRemotingClient.h"

using namespace ostrevia;

namespace {

const char* const TOPIC = "RemotingBenchTopic";
const int WINDOW = 64;  // asynchronous requests in flight

localbroker::LocalCluster& cluster() {
  static localbroker::LocalCluster* instance = [] {
    localbroker::LocalClusterOptions options;
    localbroker::TopicOptions topic;
    topic.name = TOPIC;
    topic.readQueueNums = 4;
    topic.writeQueueNums = 4;
    options.topics.push_back(topic);
    options.maxMessagesPerQueue = 100000;  // the store stays small however long the run
    localbroker::LocalCluster* c = new localbroker::LocalCluster(options);
    c->start();
    return c;
  }();
  return *instance;
}

std::string brokerAddress() { return cluster().brokerAddress(cluster().brokerNames().front()); }

std::unique_ptr<RemotingCommand> maxOffsetRequest() {
  GetMaxOffsetRequestHeader* header = new GetMaxOffsetRequestHeader();
  header->topic = TOPIC;
  header->queueId = 0;
  std::unique_ptr<RemotingCommand> command(new RemotingCommand(GET_MAX_OFFSET, header));
  command->Encode();
  return command;
}

std::unique_ptr<RemotingCommand> sendRequest() {
  static const std::string body(128, 'b');
  SendMessageRequestHeader* header = new SendMessageRequestHeader();
  header->producerGroup = "remoting_bench_group";
  header->topic = TOPIC;
  header->defaultTopic = "TBW102";
  header->defaultTopicQueueNums = 4;
  header->queueId = 0;
  header->bornTimestamp = 1;
  std::unique_ptr<RemotingCommand> command(new RemotingCommand(SEND_MESSAGE, header));
  command->SetBody(body.data(), static_cast<int>(body.size()));
  command->Encode();
  return command;
}

// A blocking socket that writes encoded commands and decodes the frames it reads back.
class RawConnection {
 public:
  explicit RawConnection(const std::string& address) {
    const size_t colon = address.rfind(':');
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
      throw std::runtime_error("connect to the local broker failed");
    }
    const int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~RawConnection() { ::close(m_fd); }

  void write(RemotingCommand& command) {
    std::string bytes(command.GetHead()->getData(), static_cast<size_t>(command.GetHead()->getSize()));
    if (command.GetBody()->getSize() > 0) {
      bytes.append(command.GetBody()->getData(), static_cast<size_t>(command.GetBody()->getSize()));
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        throw std::runtime_error("send failed");
      }
      sent += static_cast<size_t>(n);
    }
  }

  std::unique_ptr<RemotingCommand> read(int requestCode) {
    unsigned char prefix[4];
    readExact(reinterpret_cast<char*>(prefix), 4);
    const uint32_t length = (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) |
                            (uint32_t(prefix[2]) << 8) | uint32_t(prefix[3]);
    MemoryBlock frame(static_cast<int>(length), false);
    readExact(frame.getData(), length);
    std::unique_ptr<RemotingCommand> response(RemotingCommand::Decode(frame));
    response->SetExtHeader(requestCode);
    return response;
  }

 private:
  void readExact(char* out, size_t count) {
    size_t got = 0;
    while (got < count) {
      ssize_t n = ::recv(m_fd, out + got, count - got, 0);
      if (n <= 0) {
        throw std::runtime_error("recv failed");
      }
      got += static_cast<size_t>(n);
    }
  }

  int m_fd = -1;
};

// Frees a window slot when an asynchronous request ends, whichever way.
class Window {
 public:
  void acquire() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_inFlight < WINDOW; });
    ++m_inFlight;
  }
  void release(bool ok) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_inFlight;
      m_failures += ok ? 0 : 1;
    }
    m_changed.notify_all();
  }
  void drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_inFlight == 0; });
  }
  long failures() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_inFlight = 0;
  long m_failures = 0;
};

class WindowSlot : public AsyncCallbackWrap {
 public:
  explicit WindowSlot(Window& window) : AsyncCallbackWrap(nullptr, nullptr), m_window(window) {}
  void operationComplete(ResponseFuture* future, bool) override {
    std::unique_ptr<RemotingCommand> response(future->getCommand());
    m_window.release(response && response->getCode() == SUCCESS);
  }
  void onException() override { m_window.release(false); }
  asyncCallBackType getCallbackType() override { return asyncCallbackWrap; }

 private:
  Window& m_window;
};

void BM_SyncRoundTrip_raw(benchmark::State& state) {
  RawConnection connection(brokerAddress());
  for (auto _ : state) {
    std::unique_ptr<RemotingCommand> request = maxOffsetRequest();
    connection.write(*request);
    std::unique_ptr<RemotingCommand> response = connection.read(GET_MAX_OFFSET);
    benchmark::DoNotOptimize(response->getCode());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SyncRoundTrip_client(benchmark::State& state) {
  TcpRemotingClient client(4, 3000, 3);
  const std::string address = brokerAddress();
  std::unique_ptr<RemotingCommand> warmUp = maxOffsetRequest();
  delete client.invokeSync(address, *warmUp, 3000);
  long failures = 0;
  for (auto _ : state) {
    std::unique_ptr<RemotingCommand> request = maxOffsetRequest();
    std::unique_ptr<RemotingCommand> response(client.invokeSync(address, *request, 3000));
    failures += response ? 0 : 1;
  }
  client.stopAllTcpTransportThread();
  state.counters["failures"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations());
}

void BM_PipelinedSend_raw(benchmark::State& state) {
  RawConnection connection(brokerAddress());
  int inFlight = 0;
  for (auto _ : state) {
    if (inFlight == WINDOW) {
      // Same window as the client: read back the oldest answer before the next request.
      benchmark::DoNotOptimize(connection.read(SEND_MESSAGE)->getCode());
      --inFlight;
    }
    std::unique_ptr<RemotingCommand> request = sendRequest();
    connection.write(*request);
    ++inFlight;
  }
  for (; inFlight > 0; --inFlight) {
    connection.read(SEND_MESSAGE);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PipelinedSend_client(benchmark::State& state) {
  TcpRemotingClient client(4, 3000, 3);
  const std::string address = brokerAddress();
  std::unique_ptr<RemotingCommand> warmUp = maxOffsetRequest();
  delete client.invokeSync(address, *warmUp, 3000);
  Window window;
  for (auto _ : state) {
    window.acquire();
    std::unique_ptr<RemotingCommand> request = sendRequest();
    WindowSlot* slot = new WindowSlot(window);
    if (!client.invokeAsync(address, *request, slot, 10000)) {
      delete slot;
      window.release(false);
    }
  }
  window.drain();
  client.stopAllTcpTransportThread();
  state.counters["failures"] = static_cast<double>(window.failures());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SyncRoundTrip_raw)->UseRealTime();
BENCHMARK(BM_SyncRoundTrip_client)->UseRealTime();
BENCHMARK(BM_PipelinedSend_raw)->UseRealTime();
BENCHMARK(BM_PipelinedSend_client)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
