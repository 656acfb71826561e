/*
 * Converts host and port pairs to a sockaddr and back, as text and as numbers, then checks the
 * 64-bit byte swaps.
 */
#include "common/SocketAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrevia {
namespace {

TEST(SocketAddress, ConvertsBetweenTextAndSocketAddresses) {
  struct Case {
    int host;
    int port;
    const char* text;
  };
  // The first octet is the highest byte: 0x7F is 127. 0xC0A80A01 exceeds INT_MAX, so the cast
  // gives a negative int, which must come back unchanged.
  const std::vector<Case> cases = {{0x7F000001, 9876, "127.0.0.1:9876"},
                                   {static_cast<int>(0xC0A80A01u), 65535, "192.168.10.1:65535"},
                                   {0, 0, "0.0.0.0:0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr address = IPPort2socketAddress(c.host, c.port);
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&address);
    EXPECT_EQ(AF_INET, in->sin_family);
    EXPECT_EQ(htons(static_cast<uint16_t>(c.port)), in->sin_port);
    EXPECT_EQ(c.text, socketAddress2IPPort(address));
    int host = -1;
    int port = -1;
    socketAddress2IPPort(address, host, port);
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
    const std::string text(c.text);
    EXPECT_EQ(text.substr(0, text.find(':')), socketAddress2String(address));
  }
  // The first two results hold on a little-endian host; swapping twice restores the value on any
  // host.
  EXPECT_EQ(0x0807060504030201ull, h2nll(0x0102030405060708ull));
  EXPECT_EQ(0x0102030405060708ull, n2hll(0x0807060504030201ull));
  EXPECT_EQ(0x0102030405060708ull, swapll(swapll(0x0102030405060708ull)));
}

}  // namespace
}  // namespace ostrevia
