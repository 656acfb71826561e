// Send and pull rate of the local broker over loopback, with raw sockets and frames written by
// hand (no client library remoting), so that the broker's own cost is what is measured.
// Prints messages per second as the items_per_second counter.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "LocalCluster.h"

using namespace ostrevia::localbroker;

namespace {

// Holds one blocking TCP socket for its whole life and is not meant to be copied, since the
// destructor closes the descriptor. Every failed or closed transfer throws, so a benchmark ends
// rather than counting exchanges that did not happen.
class RawConnection {
 public:
  explicit RawConnection(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) throw std::runtime_error("connect");
    // Without TCP_NODELAY, Nagle's algorithm could hold back a small frame until earlier data is
    // acknowledged, and the wait would show up in the measured rate.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~RawConnection() { ::close(m_fd); }

  void write(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return instead of a SIGPIPE that would kill the process.
      const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<size_t>(n);
    }
  }

  // Reads one frame and returns its header text.
  std::string readFrame(std::string* body = nullptr) {
    unsigned char prefix[8];
    readExact(reinterpret_cast<char*>(prefix), 8);
    // The first length counts everything after itself, including the four bytes of the header
    // length. With a 200-byte header and a 128-byte body it is 332; eight bytes are already read,
    // so 332 - 4 = 328 remain.
    const uint32_t total = (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) | (uint32_t(prefix[2]) << 8) | prefix[3];
    const uint32_t header = (uint32_t(prefix[4]) << 24) | (uint32_t(prefix[5]) << 16) | (uint32_t(prefix[6]) << 8) | prefix[7];
    std::string rest(total - 4, '\0');
    readExact(&rest[0], rest.size());
    if (body) *body = rest.substr(header);
    return rest.substr(0, header);
  }

 private:
  void readExact(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      // TCP keeps no frame boundaries, so a read may return fewer bytes than asked for; 0 means
      // the peer closed the connection.
      const ssize_t k = ::recv(m_fd, out + got, n - got, 0);
      if (k <= 0) throw std::runtime_error("recv");
      got += static_cast<size_t>(k);
    }
  }
  int m_fd = -1;
};

std::string frame(const std::string& header, const std::string& body) {
  std::string out;
  // Appends v in big-endian order, the cast keeping the low eight bits of each shift: 332 goes out
  // as 00 00 01 4C.
  auto put = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  put(static_cast<uint32_t>(4 + header.size() + body.size()));
  put(static_cast<uint32_t>(header.size()));
  return out + header + body;
}

std::string sendFrame(int opaque, int queueId, const std::string& body) {
  const std::string header =
      "{\"code\":10,\"extFields\":{\"bornTimestamp\":\"1700000000000\",\"defaultTopic\":\"TBW102\","
      "\"defaultTopicQueueNums\":4,\"flag\":0,\"producerGroup\":\"bench\",\"properties\":\"\","
      "\"queueId\":" + std::to_string(queueId) + ",\"sysFlag\":0,\"topic\":\"BenchTopic\"},"
      "\"flag\":0,\"language\":\"CPP\",\"opaque\":" + std::to_string(opaque) + ",\"remark\":\"\",\"version\":63}\n";
  return frame(header, body);
}

std::string pullFrame(int opaque, int64_t offset, int maxNums) {
  const std::string header =
      "{\"code\":11,\"extFields\":{\"commitOffset\":\"0\",\"consumerGroup\":\"bench\",\"maxMsgNums\":" +
      std::to_string(maxNums) + ",\"queueId\":0,\"queueOffset\":\"" + std::to_string(offset) +
      "\",\"subVersion\":\"0\",\"subscription\":\"*\",\"suspendTimeoutMillis\":\"0\",\"sysFlag\":0,"
      "\"topic\":\"BenchTopic\"},\"flag\":0,\"language\":\"CPP\",\"opaque\":" + std::to_string(opaque) +
      ",\"remark\":\"\",\"version\":63}\n";
  return frame(header, "");
}

// The cluster is already started on return, so callers can ask for its address at once. They
// declare it before their connection, which is therefore closed first.
std::unique_ptr<LocalCluster> startCluster(std::size_t maxMessages) {
  LocalClusterOptions options;
  options.brokers = {BrokerOptions{"broker-a", 0, false, 0}};
  options.topics.push_back(TopicOptions{"BenchTopic", 4, 4, PERM_READ | PERM_WRITE, {}});
  options.maxMessagesPerQueue = maxMessages;
  options.ioThreads = 1;
  auto cluster = std::make_unique<LocalCluster>(options);
  cluster->start();
  return cluster;
}

void BM_SendOneAtATime(benchmark::State& state) {
  auto cluster = startCluster(100000);
  RawConnection conn(cluster->brokerAddress("broker-a"));
  const std::string body(static_cast<size_t>(state.range(0)), 'b');
  int opaque = 0;
  for (auto _ : state) {
    ++opaque;
    // The low two bits of opaque spread the sends over the topic's four queues: 1, 2, 3, 0, 1 and
    // so on.
    conn.write(sendFrame(opaque, opaque & 3, body));
    benchmark::DoNotOptimize(conn.readFrame());
  }
  state.SetItemsProcessed(state.iterations());
}
// Rates use wall time: this thread mostly blocks in recv while the broker works, so its own CPU
// time would overstate them.
BENCHMARK(BM_SendOneAtATime)->Arg(128)->Arg(4096)->UseRealTime();

void BM_SendPipelined(benchmark::State& state) {
  auto cluster = startCluster(100000);
  RawConnection conn(cluster->brokerAddress("broker-a"));
  const std::string body(128, 'b');
  const int window = static_cast<int>(state.range(0));
  int opaque = 0;
  for (auto _ : state) {
    std::string batch;
    // Building the batch is part of the timed work. All its answers are read before the next
    // batch, so at most window requests are outstanding.
    for (int i = 0; i < window; ++i) {
      ++opaque;
      batch += sendFrame(opaque, opaque & 3, body);
    }
    conn.write(batch);
    for (int i = 0; i < window; ++i) benchmark::DoNotOptimize(conn.readFrame());
  }
  state.SetItemsProcessed(state.iterations() * window);
}
BENCHMARK(BM_SendPipelined)->Arg(64)->UseRealTime();

void BM_Pull(benchmark::State& state) {
  constexpr int kStored = 20000;
  auto cluster = startCluster(kStored);
  LocalBroker& broker = cluster->broker("broker-a");
  for (int i = 0; i < kStored; ++i) broker.putMessage("BenchTopic", 0, std::string(128, 'p'));
  RawConnection conn(cluster->brokerAddress("broker-a"));
  const int batch = static_cast<int>(state.range(0));
  int opaque = 0;
  int64_t offset = 0;
  std::string body;
  for (auto _ : state) {
    conn.write(pullFrame(++opaque, offset, batch));
    conn.readFrame(&body);
    benchmark::DoNotOptimize(body.size());
    // Keeps offset below kStored - batch, so a full batch always lies ahead of it. With batch 32
    // the modulus is 19968, and 19936 + 32 wraps to 0.
    offset = (offset + batch) % (kStored - batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Pull)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
