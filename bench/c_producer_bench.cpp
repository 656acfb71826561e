// Synchronous sends of small messages through the C interface from 1, 4 and 16 threads sharing
// one producer, the path the Node.js addon's work-pool threads take. Prints one line per thread
// count (messages per second, p50 and p99 latency), in the same form as
// bench/js/producer-bench.js, so that tools/bench.sh can set the two side by side.
//
// Beside each level it runs the raw case: the same send request, encoded once before the loop,
// written on a blocking socket per thread to the same broker and its answer cut by the length
// prefix alone. The closing table sets the two side by side: the rate ratio, what the client adds
// to a send's mean latency, allocations (operator new) and CPU per send of the whole process.
// Against an in-process broker both figures include the broker's share; the raw line shows it.
//
// Against NAMESRV_ADDR when it is set (tools/bench.sh starts one broker process for both
// benches); otherwise against a local broker started in this process.
//
// usage: c_producer_bench [--count N] [--seconds S] [--threads 1,4,16] [--body-size B] [--runs R]
//                         [--raw-brokers first|all] [--compress-over B]
// --compress-over B sets the producer's compression threshold (bodies of B bytes or more are
// compressed; default the producer's own, 4096): give a size above --body-size to send large
// bodies uncompressed.
// With --raw-brokers all the raw case holds one socket per broker of the topic and turns from one
// to the next on every send, as the producer's queue selection does: it shows what alternating
// connections cost the kernel and the broker alone.
// With --runs R each level runs R times ("run ..." lines) and the "path=" line holds the medians.
//
// Then the sends with a completion (SendMessageWithCompletion): one thread keeps N sends in
// flight (--in-flight 16,256; refilled in batches of N/8), each latency from the call to its
// completion; the "completion"
// lines hold their medians, and a closing table sets them beside the synchronous sends at the
// largest thread count.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchCounters.h"
#include "BenchSupport.h"
#include "LocalCluster.h"
#include "RawFrameSocket.h"
#include "c/CMessage.h"
#include "c/CProducer.h"
#include "c/CSendResult.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"
#include "protocol/TopicRouteData.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* TOPIC = "BenchTopic";
const int WARMUP_SENDS = 500;

struct Settings {
  long count = 50000;      // sends per thread count, at most
  double seconds = 10.0;   // and at most this long
  std::vector<int> threads{1, 4, 16};
  std::size_t bodySize = 64;
  int runs = 1;
  bool rawAllBrokers = false;
  std::vector<int> inFlight{16, 256};
  int compressOver = 0;  // 0: the producer's default
};

Settings parse(int argc, char** argv) {
  Settings s;
  ostrevia::bench::parseOptions(argc, argv, [&s](const std::string& arg, const std::string& value) {
    if (arg == "--seconds") {
      s.seconds = std::max(0.1, std::atof(value.c_str()));
      return true;
    }
    if (arg == "--raw-brokers") {
      s.rawAllBrokers = value == "all";
      return value == "all" || value == "first";
    }
    if (arg == "--runs") {
      s.runs = std::max(1, std::atoi(value.c_str()));
      return true;
    }
    if (arg == "--compress-over") {
      s.compressOver = std::max(1, std::atoi(value.c_str()));
      return true;
    }
    if (arg == "--in-flight") {
      s.inFlight = ostrevia::bench::parseThreadList(value);
      return true;
    }
    return ostrevia::bench::commonOption(arg, value, s);
  });
  return s;
}

// One send as the binding makes it: build a message, send synchronously, destroy it.
// Returns false when the library refused the send.
bool sendOne(CProducer* producer, const std::string& body) {
  CMessage* msg = CreateMessage(TOPIC);
  SetByteMessageBody(msg, body.data(), static_cast<int>(body.size()));
  CSendResult result;
  bool ok = SendMessageSync(producer, msg, &result) == OK;
  if (!ok) {
    std::fprintf(stderr, "send failed: %s\n", GetLatestErrorMessage());
  }
  DestroyMessage(msg);
  return ok;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// One level's figures: a run, or the medians of several.
struct Figures {
  double sent = 0;
  double failed = 0;
  double seconds = 0;
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  double mean = 0;
  double allocs = 0;
  double cpu = 0;
  double call = 0;  // sends with a completion: mean time inside the call, microseconds
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

Figures medianOf(const std::vector<Figures>& runs) {
  auto pick = [&runs](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& f : runs) values.push_back(f.*field);
    return median(values);
  };
  Figures m;
  for (double Figures::*field : {&Figures::sent, &Figures::failed, &Figures::seconds, &Figures::rate, &Figures::p50,
                                 &Figures::p99, &Figures::mean, &Figures::allocs, &Figures::cpu, &Figures::call}) {
    m.*field = pick(field);
  }
  return m;
}

void print(const char* prefix, const Figures& f, int threadCount) {
  std::printf(
      "%sconcurrency=%d sent=%.0f failed=%.0f seconds=%.2f msgs_per_sec=%.0f p50_us=%.0f p99_us=%.0f mean_us=%.1f "
      "allocs_per_send=%.1f cpu_us_per_send=%.1f call_us=%.1f\n",
      prefix, threadCount, f.sent, f.failed, f.seconds, f.rate, f.p50, f.p99, f.mean, f.allocs, f.cpu, f.call);
  std::fflush(stdout);
}

// Runs send on threadCount threads until the count or the time is used up; send(t) returns false
// for a failed send.
template <typename Send>
Figures measure(const Settings& s, int threadCount, Send send) {
  std::atomic<long> claimed{0};
  std::atomic<long> failed{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threadCount));
  ostrevia::bench::CostMeter meter;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(s.seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threadCount; ++t) {
    workers.emplace_back([&, t] {
      std::vector<double>& mine = latencies[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(s.count));
      while (claimed.fetch_add(1) < s.count && Clock::now() < deadline) {
        Clock::time_point begin = Clock::now();
        if (!send(t)) {
          failed.fetch_add(1);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  const double sends = static_cast<double>(all.size()) + static_cast<double>(failed.load());
  f.allocs = meter.allocationsPer(sends);
  f.cpu = meter.cpuMicrosPer(sends);
  std::sort(all.begin(), all.end());
  f.sent = static_cast<double>(all.size());
  f.failed = static_cast<double>(failed.load());
  f.rate = f.sent / f.seconds;
  f.p50 = percentile(all, 0.50);
  f.p99 = percentile(all, 0.99);
  double sum = 0;
  for (double v : all) sum += v;
  f.mean = all.empty() ? 0 : sum / static_cast<double>(all.size());
  return f;
}

// Runs a level settings.runs times; prints each run and returns the medians.
template <typename Once>
Figures repeat(const Settings& s, const char* runPrefix, int threadCount, Once once) {
  std::vector<Figures> runs;
  for (int r = 0; r < s.runs; ++r) {
    runs.push_back(once());
    if (s.runs > 1) print(runPrefix, runs.back(), threadCount);
  }
  return medianOf(runs);
}

// One thread keeps inFlight sends with a completion under way until the count or the time is
// used up; each latency runs from the call to the completion. The slots are made before the
// run, so the bench itself allocates nothing per send.
Figures measureInFlight(const Settings& s, CProducer* producer, int inFlight, const std::string& body) {
  struct Window;
  struct Slot {
    Window* window = nullptr;
    Clock::time_point begin;
  };
  struct Window {
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<Slot*> free;             // guarded by mutex
    std::vector<double> latencies;       // guarded by mutex
    long failed = 0;                     // guarded by mutex
    bool waiting = false;                // the issuer sleeps for `batch` free slots; guarded by mutex
    std::size_t batch = 1;
  };
  Window window;
  // The window is refilled in batches (an eighth of it), as the Node.js addon hands completions
  // to its event loop in batches: one wake-up of the issuer per batch, not per send.
  window.batch = std::max<std::size_t>(1, static_cast<std::size_t>(inFlight) / 8);
  std::vector<Slot> slots(static_cast<std::size_t>(inFlight));
  window.free.reserve(slots.size());  // capacity() is the window's size
  for (Slot& slot : slots) {
    slot.window = &window;
    window.free.push_back(&slot);
  }
  window.latencies.reserve(static_cast<std::size_t>(s.count));
  CSendCompletion done = [](void* context, const CSendResult* result, const CSendError* error) {
    Slot* slot = static_cast<Slot*>(context);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - slot->begin).count();
    Window* w = slot->window;
    std::lock_guard<std::mutex> lock(w->mutex);
    if (result != nullptr) {
      w->latencies.push_back(us);
    } else {
      if (w->failed++ == 0) std::fprintf(stderr, "send failed: %s\n", error->message);
    }
    w->free.push_back(slot);
    if (w->waiting && (w->free.size() >= w->batch || w->free.size() == w->free.capacity())) {
      w->waiting = false;
      w->freed.notify_one();
    }
  };
  ostrevia::bench::CostMeter meter;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  long refused = 0;
  double callMicros = 0;  // in the issuing thread's calls: what the caller's thread pays per send
  long calls = 0;
  for (long issued = 0; issued < s.count && Clock::now() < deadline; ++issued) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(window.mutex);
      if (window.free.empty()) {
        window.waiting = true;
        window.freed.wait(lock, [&window] { return !window.waiting; });
      }
      slot = window.free.back();
      window.free.pop_back();
    }
    slot->begin = Clock::now();
    CMessage* msg = CreateMessage(TOPIC);
    SetByteMessageBody(msg, body.data(), static_cast<int>(body.size()));
    const int sent = SendMessageWithCompletion(producer, msg, done, slot);
    callMicros += std::chrono::duration<double, std::micro>(Clock::now() - slot->begin).count();
    ++calls;
    if (sent != OK) {
      if (refused++ == 0) std::fprintf(stderr, "send refused: %s\n", GetLatestErrorMessage());
      std::lock_guard<std::mutex> lock(window.mutex);
      window.free.push_back(slot);
    }
    DestroyMessage(msg);
  }
  {
    std::unique_lock<std::mutex> lock(window.mutex);
    while (window.free.size() != slots.size()) {
      window.waiting = true;
      window.freed.wait(lock, [&window] { return !window.waiting; });
    }
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  {
    std::lock_guard<std::mutex> lock(window.mutex);
    all = window.latencies;
    f.failed = static_cast<double>(window.failed + refused);
  }
  const double sends = static_cast<double>(all.size()) + f.failed;
  f.allocs = meter.allocationsPer(sends);
  f.cpu = meter.cpuMicrosPer(sends);
  std::sort(all.begin(), all.end());
  f.sent = static_cast<double>(all.size());
  f.rate = f.sent / f.seconds;
  f.p50 = percentile(all, 0.50);
  f.p99 = percentile(all, 0.99);
  double sum = 0;
  for (double v : all) sum += v;
  f.mean = all.empty() ? 0 : sum / static_cast<double>(all.size());
  f.call = calls > 0 ? callMicros / static_cast<double>(calls) : 0;
  return f;
}

void printCompletionTable(const Settings& s, const std::vector<std::pair<Figures, Figures>>& levels,
                          const std::vector<Figures>& completion) {
  const Figures& sync = levels.back().second;
  std::printf("\n== C sends: synchronous on N threads beside completions with N in flight on one thread (%s)\n",
              s.runs > 1 ? "medians" : "one run");
  std::printf("%-26s %10s %8s %10s %10s %10s %10s %10s %10s\n", "path", "msg/s", "x sync", "p50 us", "p99 us",
              "mean us", "allocs", "cpu us", "call us");
  auto line = [&](const std::string& name, const Figures& f, bool call) {
    char callText[32] = "-";
    if (call) std::snprintf(callText, sizeof(callText), "%.1f", f.call);
    std::printf("%-26s %10.0f %8.2f %10.0f %10.0f %10.1f %10.1f %10.1f %10s\n", name.c_str(), f.rate,
                sync.rate > 0 ? f.rate / sync.rate : 0, f.p50, f.p99, f.mean, f.allocs, f.cpu, callText);
  };
  for (std::size_t i = 0; i < levels.size(); ++i) {
    line("sync " + std::to_string(s.threads[i]) + " threads", levels[i].second, false);
  }
  for (std::size_t i = 0; i < completion.size(); ++i) {
    line("completion " + std::to_string(s.inFlight[i]) + " in flight", completion[i], true);
  }
  std::printf("(x sync: against the synchronous sends on %d threads; call us: time inside "
              "SendMessageWithCompletion, what the calling thread pays per send)\n",
              s.threads.back());
  std::fflush(stdout);
}

// The master addresses of the bench topic's brokers, asked of the name server over a raw socket.
std::vector<std::string> brokersOfTopic(const std::string& nameServer) {
  const std::string first = nameServer.substr(0, nameServer.find(';'));
  ostrevia::RemotingCommand request(ostrevia::GET_TOPIC_ROUTE_INFO, new ostrevia::GetRouteInfoRequestHeader(TOPIC));
  request.Encode();
  ostrevia::bench::RawFrameSocket socket(first);
  socket.write(ostrevia::bench::frameBytes(request));
  const std::vector<char>& frame = socket.readFrame();
  ostrevia::MemoryBlock block(frame.data(), frame.size());
  std::unique_ptr<ostrevia::RemotingCommand> response(ostrevia::RemotingCommand::Decode(block));
  std::unique_ptr<ostrevia::TopicRouteData> route(ostrevia::TopicRouteData::Decode(response->GetBody()));
  if (!route) throw std::runtime_error("no route for the bench topic");
  std::vector<std::string> masters;
  for (const ostrevia::BrokerData& broker : route->getBrokerDatas()) {
    auto master = broker.brokerAddrs.find(0);
    if (master != broker.brokerAddrs.end()) masters.push_back(master->second);
  }
  if (masters.empty()) throw std::runtime_error("no master for the bench topic");
  return masters;
}

// The send request the producer would build for a message of this body, encoded once.
std::string rawSendFrame(const std::string& body) {
  ostrevia::SendMessageRequestHeader* header = new ostrevia::SendMessageRequestHeader();
  header->producerGroup = "c_bench_producer";
  header->topic = TOPIC;
  header->defaultTopic = "TBW102";
  header->defaultTopicQueueNums = 4;
  header->queueId = 0;
  header->bornTimestamp = 1;
  header->properties = "UNIQ_KEY\0010A0B0C0D000012345678901234567890\002WAIT\001true\002";
  ostrevia::RemotingCommand request(ostrevia::SEND_MESSAGE, header);
  request.SetBody(body.data(), static_cast<int>(body.size()));
  request.addExtField("Signature", std::string(28, 'S'));
  request.addExtField("KelChannel", "ZEPHYN");
  request.Encode();
  return ostrevia::bench::frameBytes(request);
}

void printTable(const Settings& s, const std::vector<std::pair<Figures, Figures>>& levels) {
  std::printf("\n== C sends against the raw socket (%s; %d run%s each)\n", s.runs > 1 ? "medians" : "one run",
              s.runs, s.runs > 1 ? "s" : "");
  std::printf("%-12s %10s %10s %8s %10s %10s %10s %14s %14s\n", "concurrency", "raw msg/s", "C msg/s", "C/raw",
              "raw us", "C us", "C adds us", "allocs raw/C", "cpu us raw/C");
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const Figures& raw = levels[i].first;
    const Figures& c = levels[i].second;
    std::printf("%-12d %10.0f %10.0f %8.2f %10.1f %10.1f %10.1f %6.1f/%-7.1f %6.1f/%-7.1f\n", s.threads[i], raw.rate,
                c.rate, raw.rate > 0 ? c.rate / raw.rate : 0, raw.mean, c.mean, c.mean - raw.mean, raw.allocs,
                c.allocs, raw.cpu, c.cpu);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse(argc, argv);

  // The library logs under $HOME/logs: keep the bench's log out of the caller's home.
  char home[] = "/tmp/ostrevia-c-bench-XXXXXX";
  if (!ostrevia::bench::useTempHome(home)) return 1;

  // Without NAMESRV_ADDR the bench starts its own local broker.
  ostrevia::localbroker::LocalClusterOptions options;
  ostrevia::localbroker::TopicOptions topic;
  topic.name = TOPIC;
  options.topics.push_back(topic);
  std::unique_ptr<ostrevia::localbroker::LocalCluster> cluster;
  const std::string nameServer = ostrevia::bench::nameServerFor(cluster, options);

  CProducer* producer = CreateProducer("c_bench_producer");
  SetProducerNameServerAddress(producer, nameServer.c_str());
  SetProducerLogLevel(producer, E_LOG_LEVEL_WARN);
  if (settings.compressOver > 0) SetProducerCompressMsgBodyOverHowmuch(producer, settings.compressOver);
  // Large bodies too: the producer's limit is raised to what the body needs (the local broker
  // takes up to 4 MiB).
  if (settings.bodySize > 131072) SetProducerMaxMessageSize(producer, static_cast<int>(settings.bodySize) + 1024);
  int status = 1;
  try {
    if (StartProducer(producer) != OK) throw std::runtime_error(GetLatestErrorMessage());
    const std::string body(settings.bodySize, 'x');
    for (int i = 0; i < WARMUP_SENDS; ++i) sendOne(producer, body);
    std::vector<std::string> brokers;
    if (cluster) {
      for (const std::string& name : cluster->brokerNames()) brokers.push_back(cluster->brokerAddress(name));
    } else {
      brokers = brokersOfTopic(nameServer);
    }
    if (!settings.rawAllBrokers) brokers.resize(1);
    const std::string rawFrame = rawSendFrame(body);
    std::vector<std::pair<Figures, Figures>> levels;
    for (int threads : settings.threads) {
      // Per thread one socket per broker and the index of the next one to use.
      std::vector<std::vector<std::unique_ptr<ostrevia::bench::RawFrameSocket>>> sockets(
          static_cast<std::size_t>(threads));
      std::vector<std::size_t> next(static_cast<std::size_t>(threads), 0);
      for (auto& mine : sockets) {
        for (const std::string& broker : brokers) mine.emplace_back(new ostrevia::bench::RawFrameSocket(broker));
      }
      Figures raw = repeat(settings, "run raw ", threads, [&] {
        return measure(settings, threads, [&](int t) {
          auto& mine = sockets[static_cast<std::size_t>(t)];
          std::size_t& at = next[static_cast<std::size_t>(t)];
          at = (at + 1) % mine.size();
          return mine[at]->roundTrip(rawFrame) > 0;
        });
      });
      print("raw ", raw, threads);
      Figures c = repeat(settings, "run path=c ", threads, [&] {
        return measure(settings, threads, [&](int) { return sendOne(producer, body); });
      });
      print("path=c ", c, threads);
      levels.emplace_back(raw, c);
    }
    printTable(settings, levels);

    std::vector<Figures> completions;
    for (int n : settings.inFlight) {
      Figures f = repeat(settings, "run completion ", n, [&] { return measureInFlight(settings, producer, n, body); });
      print("completion ", f, n);
      completions.push_back(f);
    }
    if (!levels.empty() && !completions.empty()) {
      printCompletionTable(settings, levels, completions);
    }
    status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "c_producer_bench: %s\n", e.what());
  }
  if (ShutdownProducer(producer) != OK) {
    std::fprintf(stderr, "c_producer_bench: shutdown: %s\n", GetLatestErrorMessage());
  }
  DestroyProducer(producer);
  if (cluster) cluster->stop();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
