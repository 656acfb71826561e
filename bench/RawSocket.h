// Blocking loopback sockets for the round-trip benches (bench/pingpong.cpp,
// bench/raw_roundtrip.cpp): whole writes, exact reads, and the figures they print. No client
// library code is involved, so these measure the floor the client's own path is compared to.
#ifndef OSTREVIA_BENCH_RAWSOCKET_H_
#define OSTREVIA_BENCH_RAWSOCKET_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrevia {
namespace bench {

inline void setNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Connects to "127.0.0.1:port" (any "host:port" with a dotted IPv4 host); throws on failure.
inline int connectTo(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("address without a port: " + address);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to " + address);
  }
  setNoDelay(fd);
  return fd;
}

inline void writeAll(int fd, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
}

inline void readExact(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n <= 0) throw std::runtime_error("connection closed while reading");
    got += static_cast<std::size_t>(n);
  }
}

inline std::uint32_t bigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) | (std::uint32_t(u[2]) << 8) | u[3];
}

// CPU time (user + system) of this process, in microseconds.
inline double processCpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// CPU time of another process from /proc (utime + stime), in microseconds; -1 when unreadable.
inline double otherProcessCpuMicros(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces: fields are counted after its ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One timed run of round trips: mean round trip and CPU per round trip, in microseconds.
struct RoundTripRun {
  long roundTrips = 0;
  double rttMicros = 0;
  double cpuMicros = 0;       // this process per round trip
  double peerCpuMicros = -1;  // the peer process per round trip, when it is another process
};

// Runs roundTrip() until count round trips or seconds have passed, whichever comes first.
template <typename RoundTrip>
RoundTripRun timeRoundTrips(long count, double seconds, long peerPid, RoundTrip roundTrip) {
  using Clock = std::chrono::steady_clock;
  const double cpuBefore = processCpuMicros();
  const double peerBefore = peerPid > 0 ? otherProcessCpuMicros(peerPid) : -1;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  RoundTripRun run;
  // The clock is read every 64 round trips only, so that it costs nothing measurable.
  while (run.roundTrips < count && (run.roundTrips % 64 != 0 || Clock::now() < deadline)) {
    roundTrip();
    ++run.roundTrips;
  }
  const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  const double n = static_cast<double>(run.roundTrips);
  run.rttMicros = elapsed / n;
  run.cpuMicros = (processCpuMicros() - cpuBefore) / n;
  if (peerBefore >= 0) {
    const double peerAfter = otherProcessCpuMicros(peerPid);
    if (peerAfter >= 0) run.peerCpuMicros = (peerAfter - peerBefore) / n;
  }
  return run;
}

// Prints "path=NAME runs=R round_trips=N rtt_us=... msgs_per_sec=... cpu_us_per_msg=..." with
// the medians of the runs, then each run's round trip for the record.
inline void printRuns(const std::string& path, const std::vector<RoundTripRun>& runs, const std::string& extra = "") {
  std::vector<double> rtt, cpu, peer;
  long total = 0;
  for (const auto& r : runs) {
    rtt.push_back(r.rttMicros);
    cpu.push_back(r.cpuMicros);
    if (r.peerCpuMicros >= 0) peer.push_back(r.peerCpuMicros);
    total += r.roundTrips;
  }
  const double m = median(rtt);
  std::printf("path=%s runs=%zu round_trips=%ld rtt_us=%.2f msgs_per_sec=%.0f cpu_us_per_msg=%.2f", path.c_str(),
              runs.size(), total, m, m > 0 ? 1e6 / m : 0, median(cpu));
  if (!peer.empty()) std::printf(" peer_cpu_us_per_msg=%.2f", median(peer));
  std::printf(" rtt_us_each=");
  for (std::size_t i = 0; i < rtt.size(); ++i) std::printf("%s%.2f", i ? "," : "", rtt[i]);
  std::printf("%s%s\n", extra.empty() ? "" : " ", extra.c_str());
  std::fflush(stdout);
}

}  // namespace bench
}  // namespace ostrevia

#endif  // OSTREVIA_BENCH_RAWSOCKET_H_
