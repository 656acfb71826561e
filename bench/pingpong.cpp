// The limit of one round trip over loopback on this machine: a blocking TCP ping-pong of
// 400-byte requests and 180-byte answers (about a send request and its answer), one at a time,
// between two threads of this process. Every other round-trip figure is read as a ratio to it.
// Prints one "path=pingpong ..." line: medians of the runs (rtt_us, msgs_per_sec, and
// cpu_us_per_msg, the CPU of both ends per round trip).
//
// usage: pingpong [--runs 3] [--seconds 2] [--count N] [--request-size 400] [--answer-size 180]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "RawSocket.h"

namespace {

struct Settings {
  int runs = 3;
  double seconds = 2.0;
  long count = 10000000;
  std::size_t requestSize = 400;
  std::size_t answerSize = 180;
};

int listenLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(sa);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  ostrevia::bench::parseOptions(argc, argv, [&s](const std::string& arg, const std::string& value) {
    if (arg == "--runs") {
      s.runs = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--seconds") {
      s.seconds = std::max(0.1, std::atof(value.c_str()));
    } else if (arg == "--count") {
      s.count = std::max(1L, std::atol(value.c_str()));
    } else if (arg == "--request-size") {
      s.requestSize = static_cast<std::size_t>(std::max(1L, std::atol(value.c_str())));
    } else if (arg == "--answer-size") {
      s.answerSize = static_cast<std::size_t>(std::max(1L, std::atol(value.c_str())));
    } else {
      return false;
    }
    return true;
  });
  try {
    std::uint16_t port = 0;
    const int listener = listenLoopback(port);
    // The answering end: reads each whole request, then writes its answer, until the client leaves.
    std::thread server([listener, &s] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      ostrevia::bench::setNoDelay(fd);
      std::vector<char> request(s.requestSize);
      const std::vector<char> answer(s.answerSize, 'a');
      try {
        for (;;) {
          ostrevia::bench::readExact(fd, request.data(), request.size());
          ostrevia::bench::writeAll(fd, answer.data(), answer.size());
        }
      } catch (const std::exception&) {
        // the client closed: done
      }
      ::close(fd);
    });
    const int fd = ostrevia::bench::connectTo("127.0.0.1:" + std::to_string(port));
    const std::vector<char> request(s.requestSize, 'r');
    std::vector<char> answer(s.answerSize);
    auto roundTrip = [&] {
      ostrevia::bench::writeAll(fd, request.data(), request.size());
      ostrevia::bench::readExact(fd, answer.data(), answer.size());
    };
    for (int i = 0; i < 1000; ++i) roundTrip();  // warm-up
    std::vector<ostrevia::bench::RoundTripRun> runs;
    for (int r = 0; r < s.runs; ++r) runs.push_back(ostrevia::bench::timeRoundTrips(s.count, s.seconds, 0, roundTrip));
    ::close(fd);
    server.join();
    ::close(listener);
    ostrevia::bench::printRuns("pingpong", runs,
                               "request_bytes=" + std::to_string(s.requestSize) +
                                   " answer_bytes=" + std::to_string(s.answerSize));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pingpong: %s\n", e.what());
    return 1;
  }
  return 0;
}
