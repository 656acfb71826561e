// The raw side of the client benches: a blocking loopback socket that writes frames encoded once
// before the timed loop and cuts the answers by their length prefix into a reused buffer, with
// no decoding. What it measures is the broker and the kernel; what the client adds over it is the
// client's own cost.
#ifndef OSTREVIA_BENCH_RAWFRAMESOCKET_H_
#define OSTREVIA_BENCH_RAWFRAMESOCKET_H_

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RawSocket.h"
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

class RawFrameSocket {
 public:
  // address: "a.b.c.d:port".
  explicit RawFrameSocket(const std::string& address) : m_fd(connectTo(address)) { m_frame.reserve(4096); }
  ~RawFrameSocket() { ::close(m_fd); }
  RawFrameSocket(const RawFrameSocket&) = delete;
  RawFrameSocket& operator=(const RawFrameSocket&) = delete;

  void write(const std::string& bytes) { writeAll(m_fd, bytes.data(), bytes.size()); }

  // One frame without its length prefix, valid until the next read.
  const std::vector<char>& readFrame() {
    char prefix[4];
    readExact(m_fd, prefix, 4);
    const uint32_t length = bigEndian32(prefix);
    m_frame.resize(length);
    if (length > 0) readExact(m_fd, m_frame.data(), length);
    return m_frame;
  }

  // One exchange: the request out, its answer in.
  size_t roundTrip(const std::string& request) {
    write(request);
    return readFrame().size();
  }

 private:
  int m_fd;
  std::vector<char> m_frame;
};

}  // namespace bench
}  // namespace ostrevia

#endif  // OSTREVIA_BENCH_RAWFRAMESOCKET_H_
