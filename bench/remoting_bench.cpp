// Remoting client cost over loopback against the local broker, side by side with a raw blocking
// socket doing the same exchange. The raw cases write frames encoded once before the loop and cut
// the answers by their length prefix alone, so the difference is everything the client adds:
// building, signing, encoding and decoding the commands, the transport, the matching and the
// thread hand-offs.
//   BM_SyncRoundTrip/raw    vs  BM_SyncRoundTrip/client    (invokeSync, GET_MAX_OFFSET)
//   BM_PipelinedSend/raw    vs  BM_PipelinedSend/client    (invokeAsync, SEND_MESSAGE, window of
//                                                           requests in flight)
// and, without a socket, the codec steps a send takes: BM_BuildSignEncodeSend (header, body,
// signature, frame header; BM_SignSendRequest and BM_EncodeSendRequest are its two last steps
// alone), BM_DecodeSendResponse (frame header and typed response header).
//
// Each case reports allocs_per_op (operator new, whole process) and cpu_us_per_op (whole process,
// so with the in-process broker it includes the broker; subtract the raw case's figure).
// With --benchmark_repetitions=3 the closing table uses the medians. OSTREVIA_BENCH_BROKER=ip:port
// runs against that broker instead of one started in this process.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "BenchCounters.h"
#include "LocalCluster.h"
#include "RawFrameSocket.h"
#include "SessionCredentials.h"
#include "common/AsyncCallbackWrap.h"
#include "common/ClientRPCHook.h"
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

std::string brokerAddress() {
  static const std::string address = [] {
    const char* external = std::getenv("OSTREVIA_BENCH_BROKER");
    if (external != nullptr && *external != '\0') return std::string(external);
    localbroker::LocalClusterOptions options;
    localbroker::TopicOptions topic;
    topic.name = TOPIC;
    topic.readQueueNums = 4;
    topic.writeQueueNums = 4;
    options.topics.push_back(topic);
    options.maxMessagesPerQueue = 100000;  // the store stays small however long the run
    localbroker::LocalCluster* cluster = new localbroker::LocalCluster(options);  // lives to exit
    cluster->start();
    return cluster->brokerAddress(cluster->brokerNames().front());
  }();
  return address;
}

SessionCredentials credentials() { return SessionCredentials("bench-access", "bench-secret", "ZEPHYN"); }

// A request as the client API builds it: typed header, signature, frame header.
std::unique_ptr<RemotingCommand> maxOffsetRequest() {
  GetMaxOffsetRequestHeader* header = new GetMaxOffsetRequestHeader();
  header->topic = TOPIC;
  header->queueId = 0;
  std::unique_ptr<RemotingCommand> command(new RemotingCommand(GET_MAX_OFFSET, header));
  ClientRPCHook(credentials()).doBeforeRequest("", *command);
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
  header->properties = "KEYS\001k1\002TAGS\001t1\002UNIQ_KEY\0010A0B0C0D000012345678901234567890\002";
  std::unique_ptr<RemotingCommand> command(new RemotingCommand(SEND_MESSAGE, header));
  command->SetBody(body.data(), static_cast<int>(body.size()));
  command->setMsgBody(body);
  ClientRPCHook(credentials()).doBeforeRequest("", *command);
  command->Encode();
  return command;
}

// A broker's answer to a send, as a frame without its total length.
MemoryBlock sendResponseFrame() {
  const std::string header =
      "{\"code\":0,\"extFields\":{\"msgId\":\"7F00000100002A9F0000000000001234\",\"queueId\":\"1\","
      "\"queueOffset\":\"4242\",\"MSG_REGION\":\"DefaultRegion\",\"TRACE_ON\":\"true\"},"
      "\"flag\":1,\"language\":\"JAVA\",\"opaque\":17,\"remark\":null,\"serializeTypeCurrentRPC\":\"JSON\","
      "\"version\":63}";
  MemoryBlock frame(static_cast<int>(4 + header.size()), false);
  const uint32_t h = static_cast<uint32_t>(header.size());
  const char prefix[4] = {static_cast<char>(h >> 24), static_cast<char>(h >> 16), static_cast<char>(h >> 8),
                          static_cast<char>(h)};
  frame.copyFrom(prefix, 0, 4);
  frame.copyFrom(header.data(), 4, static_cast<int>(header.size()));
  return frame;
}

void reportCosts(benchmark::State& state, const bench::CostMeter& meter) {
  const double ops = static_cast<double>(state.iterations());
  state.counters["allocs_per_op"] = meter.allocationsPer(ops);
  state.counters["cpu_us_per_op"] = meter.cpuMicrosPer(ops);
  state.SetItemsProcessed(state.iterations());
}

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
  bench::RawFrameSocket connection(brokerAddress());
  const std::string request = bench::frameBytes(*maxOffsetRequest());
  connection.roundTrip(request);
  bench::CostMeter meter;
  for (auto _ : state) {
    benchmark::DoNotOptimize(connection.roundTrip(request));
  }
  reportCosts(state, meter);
}

void BM_SyncRoundTrip_client(benchmark::State& state) {
  TcpRemotingClient client(4, 3000, 3);
  const std::string address = brokerAddress();
  std::unique_ptr<RemotingCommand> warmUp = maxOffsetRequest();
  delete client.invokeSync(address, *warmUp, 3000);
  long failures = 0;
  bench::CostMeter meter;
  for (auto _ : state) {
    std::unique_ptr<RemotingCommand> request = maxOffsetRequest();
    std::unique_ptr<RemotingCommand> response(client.invokeSync(address, *request, 3000));
    failures += response ? 0 : 1;
  }
  reportCosts(state, meter);
  client.stopAllTcpTransportThread();
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_PipelinedSend_raw(benchmark::State& state) {
  bench::RawFrameSocket connection(brokerAddress());
  const std::string request = bench::frameBytes(*sendRequest());
  int inFlight = 0;
  bench::CostMeter meter;
  for (auto _ : state) {
    if (inFlight == WINDOW) {
      // Same window as the client: read back the oldest answer before the next request.
      benchmark::DoNotOptimize(connection.readFrame().size());
      --inFlight;
    }
    connection.write(request);
    ++inFlight;
  }
  for (; inFlight > 0; --inFlight) {
    connection.readFrame();
  }
  reportCosts(state, meter);
}

void BM_PipelinedSend_client(benchmark::State& state) {
  TcpRemotingClient client(4, 3000, 3);
  const std::string address = brokerAddress();
  std::unique_ptr<RemotingCommand> warmUp = maxOffsetRequest();
  delete client.invokeSync(address, *warmUp, 3000);
  Window window;
  bench::CostMeter meter;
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
  reportCosts(state, meter);
  client.stopAllTcpTransportThread();
  state.counters["failures"] = static_cast<double>(window.failures());
}

void BM_BuildSignEncodeSend(benchmark::State& state) {
  bench::CostMeter meter;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sendRequest()->GetHead()->getSize());
  }
  reportCosts(state, meter);
}

// The two steps inside BM_BuildSignEncodeSend, each on its own: signing an already built send
// request, and encoding its frame header.
void BM_SignSendRequest(benchmark::State& state) {
  std::unique_ptr<RemotingCommand> request = sendRequest();
  const SessionCredentials signer = credentials();
  bench::CostMeter meter;
  for (auto _ : state) {
    ClientRPCHook(signer).doBeforeRequest("", *request);
  }
  reportCosts(state, meter);
}

void BM_EncodeSendRequest(benchmark::State& state) {
  std::unique_ptr<RemotingCommand> request = sendRequest();
  bench::CostMeter meter;
  for (auto _ : state) {
    request->Encode();
    benchmark::DoNotOptimize(request->GetHead()->getData());
  }
  reportCosts(state, meter);
}

void BM_DecodeSendResponse(benchmark::State& state) {
  const MemoryBlock frame = sendResponseFrame();
  bench::CostMeter meter;
  for (auto _ : state) {
    std::unique_ptr<RemotingCommand> response(RemotingCommand::Decode(frame));
    response->SetExtHeader(SEND_MESSAGE);
    benchmark::DoNotOptimize(response->getCommandHeader());
  }
  reportCosts(state, meter);
}

BENCHMARK(BM_SyncRoundTrip_raw)->UseRealTime();
BENCHMARK(BM_SyncRoundTrip_client)->UseRealTime();
BENCHMARK(BM_PipelinedSend_raw)->UseRealTime();
BENCHMARK(BM_PipelinedSend_client)->UseRealTime();
BENCHMARK(BM_BuildSignEncodeSend);
BENCHMARK(BM_SignSendRequest);
BENCHMARK(BM_EncodeSendRequest);
BENCHMARK(BM_DecodeSendResponse);

// The console table, then each client case against its raw case (medians when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!run.error_occurred && (single || median)) {
        Figures& f = m_figures[run.run_name.function_name];
        f.nanos = run.GetAdjustedRealTime();
        auto counter = [&run](const char* name) {
          auto it = run.counters.find(name);
          return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
        };
        f.allocs = counter("allocs_per_op");
        f.cpu = counter("cpu_us_per_op");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-18s %12s %12s %8s %16s %16s\n", "case", "raw us/op", "client us/op", "ratio",
                "allocs raw/cli", "cpu us raw/cli");
    for (const char* name : {"BM_SyncRoundTrip", "BM_PipelinedSend"}) {
      auto raw = m_figures.find(std::string(name) + "_raw");
      auto client = m_figures.find(std::string(name) + "_client");
      if (raw == m_figures.end() || client == m_figures.end() || raw->second.nanos <= 0) continue;
      std::printf("%-18s %12.1f %12.1f %8.2f %7.1f/%-8.1f %7.1f/%-8.1f\n", name + 3, raw->second.nanos / 1000,
                  client->second.nanos / 1000, client->second.nanos / raw->second.nanos, raw->second.allocs,
                  client->second.allocs, raw->second.cpu, client->second.cpu);
    }
    std::fflush(stdout);
  }

 private:
  struct Figures {
    double nanos = 0;
    double allocs = 0;
    double cpu = 0;
  };
  std::map<std::string, Figures> m_figures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
