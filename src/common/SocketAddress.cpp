/*
 * Converts IPv4 addresses between host-order integers, the generic sockaddr and text. The address
 * functions copy between sockaddr and sockaddr_in with memcpy, which avoids reading one struct
 * type through a pointer to another. Integers change to network order on the way in and back on
 * the way out.
 */
#include "common/SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

namespace ostrevia {

sockaddr IPPort2socketAddress(int host, int port) {
  sockaddr_in in;
  std::memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(static_cast<uint32_t>(host));
  sockaddr out;
  std::memcpy(&out, &in, sizeof(out));
  return out;
}

std::string socketAddress2IPPort(sockaddr addr) {
  int host = 0;
  int port = 0;
  socketAddress2IPPort(addr, host, port);
  char text[64];
  snprintf(text, sizeof(text), "%s:%d", socketAddress2String(addr).c_str(), port);
  return text;
}

void socketAddress2IPPort(sockaddr addr, int& host, int& port) {
  sockaddr_in in;
  std::memcpy(&in, &addr, sizeof(in));
  host = static_cast<int>(ntohl(in.sin_addr.s_addr));
  port = ntohs(in.sin_port);
}

std::string socketAddress2String(sockaddr addr) {
  sockaddr_in in;
  std::memcpy(&in, &addr, sizeof(in));
  char text[INET_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)) == nullptr) {
    return std::string();
  }
  return text;
}

std::string getHostName(sockaddr addr) {
  sockaddr_in in;
  std::memcpy(&in, &addr, sizeof(in));
  hostent entry;
  hostent* result = nullptr;
  int error = 0;
  // The looked-up entry points into this stack buffer, so the alias must be copied into the
  // returned string.
  char buffer[8192];

  if (gethostbyaddr_r(&in.sin_addr, sizeof(in.sin_addr), AF_INET, &entry, buffer, sizeof(buffer),
                      &result, &error) == 0 &&
      result != nullptr && result->h_aliases != nullptr && result->h_aliases[0] != nullptr) {
    return result->h_aliases[0];
  }
  return socketAddress2String(addr);
}

uint64_t swapll(uint64_t v) { return __builtin_bswap64(v); }

// Swapping twice restores the value, so h2nll and n2hll undo each other.
uint64_t h2nll(uint64_t v) { return swapll(v); }

uint64_t n2hll(uint64_t v) { return swapll(v); }

}  // namespace ostrevia
