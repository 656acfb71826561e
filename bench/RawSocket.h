// The raw side of the client benches: a blocking loopback socket that writes frames encoded once
// before the timed loop and cuts the answers by their length prefix into a reused buffer, with
// no decoding. What it measures is the broker and the kernel; what the client adds over it is the
// client's own cost.
#ifndef OSTREVIA_BENCH_RAWSOCKET_H_
#define OSTREVIA_BENCH_RAWSOCKET_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace bench {

// The bytes a command puts on the wire: its head, then its body. Encode it first.
inline std::string frameBytes(const RemotingCommand& command) {
  std::string bytes(command.GetHead()->getData(), static_cast<size_t>(command.GetHead()->getSize()));
  if (command.GetBody()->getSize() > 0) {
    bytes.append(command.GetBody()->getData(), static_cast<size_t>(command.GetBody()->getSize()));
  }
  return bytes;
}

class RawSocket {
 public:
  // address: "a.b.c.d:port".
  explicit RawSocket(const std::string& address) {
    const size_t colon = address.rfind(':');
    sockaddr_in peer;
    std::memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
      if (m_fd >= 0) ::close(m_fd);
      throw std::runtime_error("connect to " + address + " failed");
    }
    const int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    m_frame.reserve(4096);
  }
  ~RawSocket() { ::close(m_fd); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  void write(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
  }

  // One frame without its length prefix, valid until the next read.
  const std::vector<char>& readFrame() {
    unsigned char prefix[4];
    readExact(reinterpret_cast<char*>(prefix), 4);
    const uint32_t length = (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) |
                            (uint32_t(prefix[2]) << 8) | uint32_t(prefix[3]);
    m_frame.resize(length);
    if (length > 0) readExact(m_frame.data(), length);
    return m_frame;
  }

  // One exchange: the request out, its answer in.
  size_t roundTrip(const std::string& request) {
    write(request);
    return readFrame().size();
  }

 private:
  void readExact(char* out, size_t count) {
    size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(m_fd, out + got, count - got, 0);
      if (n <= 0) throw std::runtime_error("recv failed");
      got += static_cast<size_t>(n);
    }
  }

  int m_fd = -1;
  std::vector<char> m_frame;
};

}  // namespace bench
}  // namespace ostrevia

#endif  // OSTREVIA_BENCH_RAWSOCKET_H_
