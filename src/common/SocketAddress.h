// IPv4 socket addresses to and from text, and 64-bit byte order: shared by the transport
// (peer names) and the message model (born and store hosts, offset message ids).
#ifndef OSTREVIA_COMMON_SOCKETADDRESS_H_
#define OSTREVIA_COMMON_SOCKETADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace ostrevia {

// host and port in host byte order.
sockaddr IPPort2socketAddress(int host, int port);
// "a.b.c.d:port".
std::string socketAddress2IPPort(sockaddr addr);
void socketAddress2IPPort(sockaddr addr, int& host, int& port);
// "a.b.c.d".
std::string socketAddress2String(sockaddr addr);
// The first alias of a reverse lookup; the dotted address when there is none.
std::string getHostName(sockaddr addr);
uint64_t swapll(uint64_t v);
uint64_t h2nll(uint64_t v);
uint64_t n2hll(uint64_t v);

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_SOCKETADDRESS_H_
