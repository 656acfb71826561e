#include "transport/TcpTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "TestSocketServer.h"

namespace ostrevia {
namespace {

using std::chrono::milliseconds;
using test::TestSocketServer;

// Upper bound for things that should happen promptly; a passing run returns as soon as the
// condition holds, so only failures take this long.
const milliseconds WAIT(5000);

// Receives frames on the transport's read thread.
struct FrameCollector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> frames;
  std::vector<std::string> peers;

  static void onFrame(void* context, const char* frame, size_t size, const std::string& peer) {
    FrameCollector* self = static_cast<FrameCollector*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->frames.emplace_back(frame, size);
    self->peers.push_back(peer);
    self->changed.notify_all();
  }

  // The count is the total since the collector was created, because frames are never removed.
  // Returns true at once if that many are already there, false on time-out; more than count also
  // satisfies it.
  bool waitFor(size_t count, milliseconds timeout = WAIT) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return frames.size() >= count; });
  }

  // Returns a copy, so the caller can inspect it without the lock while the read thread keeps
  // appending.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
};

// The transport only hands its owner back as the callback's context.
TcpRemotingClient* ownerFor(FrameCollector& collector) {
  // The result must never be used as a client. It is only good together with
  // FrameCollector::onFrame, which casts the context back to the collector.
  return reinterpret_cast<TcpRemotingClient*>(&collector);
}

bool waitForStatus(TcpTransport& transport, tcpConnectStatus status, milliseconds timeout = WAIT) {
  return test::eventually([&] { return transport.getTcpConnectStatus() == status; }, timeout);
}

class ConnectedTransport : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, though TearDown still runs. The last wait matters
  // because a connect can succeed before the server has accepted it, and the tests address that
  // connection as index 0.
  void SetUp() override {
    transport.reset(new TcpTransport(ownerFor(collector), &FrameCollector::onFrame));
    ASSERT_EQ(TCP_CONNECT_PENDING, transport->connect(server.address(), 3000));
    ASSERT_EQ(TCP_CONNECT_SUCCESS, transport->waitTcpConnectEvent(3000));
    ASSERT_TRUE(server.waitForConnections(1, WAIT));
  }
  void TearDown() override {
    if (transport) {
      transport->disconnect(server.address());
    }
  }

  // Members are destroyed in reverse order: the transport goes first, so its read thread cannot
  // call into a collector that is already gone.
  TestSocketServer server;
  FrameCollector collector;
  std::unique_ptr<TcpTransport> transport;
};

TEST_F(ConnectedTransport, CutsFramesByLengthPrefixWhateverTheSegmentation) {
  const std::string big(300000, 'x');
  const std::string bigFrame = TestSocketServer::frame(big);
  // Many small frames in one write, several times what one receive takes in: frames cut at
  // every receive boundary, none lost or repeated.
  std::string burst;
  std::vector<std::string> burstFrames;
  for (int i = 0; i < 6000; ++i) {
    // The number makes each frame unique and the dots vary its length, so that receive boundaries
    // fall at different places within a frame. Frame 38, for example, is "frame-38" and one dot,
    // as 38 % 37 is 1.
    burstFrames.push_back("frame-" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), '.'));
    burst += TestSocketServer::frame(burstFrames.back());
  }
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each write is its own segment (a pause between)
    std::vector<std::string> expected;
  };
  // Hand-written prefixes are four bytes, highest first: 00 00 00 0b announces the 11 bytes of
  // "hello world". They need the explicit length because a plain literal would end at its first
  // zero byte. "abc" is kept out of the "\x03" literal since its letters would be read as further
  // hex digits.
  const std::vector<Case> cases = {
      {"two frames in one segment",
       {TestSocketServer::frame("first") + TestSocketServer::frame("second")},
       {"first", "second"}},
      {"one frame in three segments",
       {std::string("\0\0\0\x0b", 4) + "hel", "lo w", "orld"},
       {"hello world"}},
      {"length prefix split across chunks",
       {std::string("\0\0", 2), std::string("\0\x03", 2) + "abc"},
       {"abc"}},
      {"prefix split after its first byte, next frame glued on",
       {std::string("\0", 1), std::string("\0\0\x02", 3) + "xy" + TestSocketServer::frame("z")},
       {"xy", "z"}},
      {"zero-length frames are consumed, not delivered",
       {TestSocketServer::prefix(0) + TestSocketServer::prefix(0) + TestSocketServer::frame("after"),
        TestSocketServer::prefix(0), TestSocketServer::frame("last")},
       {"after", "last"}},
      {"large frame in uneven pieces",
       {bigFrame.substr(0, 3), bigFrame.substr(3, 70000), bigFrame.substr(70003)},
       {big}},
      {"small frames right after a large one", {bigFrame + TestSocketServer::frame("small")}, {big, "small"}},
      {"more frames at once than one receive takes in", {burst}, burstFrames},
  };
  // Running total over the cases, as they share one connection and one collector: 2 after the
  // first case, 3 after the second, 4 after the third.
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& bytes : c.writes) {
      ASSERT_TRUE(server.send(0, bytes));
      // Gives the read thread time to take this piece alone; back-to-back writes could be merged
      // by TCP and the intended split would be lost.
      std::this_thread::sleep_for(milliseconds(30));
    }
    delivered += c.expected.size();
    ASSERT_TRUE(collector.waitFor(delivered));
    std::vector<std::string> frames = collector.snapshot();
    // waitFor is content with more frames than asked for, so the exact count is what catches a
    // repeated frame or a delivered empty one.
    ASSERT_EQ(delivered, frames.size());
    std::vector<std::string> last(frames.end() - static_cast<long>(c.expected.size()), frames.end());
    EXPECT_EQ(c.expected, last);
  }
  // The transport is still connected and its read thread may use the collector, so reading peers
  // directly needs the lock.
  std::lock_guard<std::mutex> lock(collector.mutex);
  for (const std::string& peer : collector.peers) {
    EXPECT_EQ(server.address(), peer);
  }
}

TEST_F(ConnectedTransport, RefusesAnOversizedLengthPrefixByClosingTheConnection) {
  // Each length passes what a frame may hold; the last one also overflows M + 4 in 32 bits.
  const std::vector<uint32_t> lengths = {TcpTransport::MAX_FRAME_SIZE + 1, 0x7FFFFFFFu,
                                         0xFFFFFFFDu};
  for (uint32_t length : lengths) {
    SCOPED_TRACE(length);
    // Each length ends its connection, so each gets its own server, collector and transport
    // instead of the fixture's.
    TestSocketServer peer;
    FrameCollector frames;
    TcpTransport victim(ownerFor(frames), &FrameCollector::onFrame);
    ASSERT_EQ(TCP_CONNECT_PENDING, victim.connect(peer.address(), 3000));
    ASSERT_EQ(TCP_CONNECT_SUCCESS, victim.waitTcpConnectEvent(3000));
    ASSERT_TRUE(peer.waitForConnections(1, WAIT));
    // Only ten bytes follow the prefix, far fewer than announced, so the close has to be caused by
    // the length itself and not by a completed frame.
    ASSERT_TRUE(peer.send(0, TestSocketServer::prefix(length) + "some bytes"));
    EXPECT_TRUE(peer.waitForPeerClose(0, WAIT));
    EXPECT_TRUE(waitForStatus(victim, TCP_CONNECT_FAILED));
    EXPECT_FALSE(victim.sendMessage("x", 1));
    EXPECT_TRUE(frames.snapshot().empty());
    victim.disconnect(peer.address());
    EXPECT_EQ(TCP_CONNECT_INIT, victim.getTcpConnectStatus());
  }
}

TEST_F(ConnectedTransport, SendsWholeFramesFromConcurrentWriters) {
  const int writers = 4;
  const int perWriter = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < perWriter; ++i) {
        // The content identifies the frame: the letter gives the writer, the length its position.
        // The sixth frame of writer 2 (i = 5) is 105 times 'c'.
        const std::string bytes =
            TestSocketServer::frame(std::string(100 + i, static_cast<char>('a' + w)));
        EXPECT_TRUE(transport->sendMessage(bytes.data(), static_cast<int>(bytes.size())));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_TRUE(server.waitForFrames(writers * perWriter, WAIT));
  std::vector<int> next(writers, 0);
  for (const std::string& frame : server.frames()) {
    ASSERT_FALSE(frame.empty());
    // Turns the letter back into the writer's index; the range is checked before it indexes next,
    // since a damaged frame could hold any byte.
    const int w = frame[0] - 'a';
    ASSERT_GE(w, 0);
    ASSERT_LT(w, writers);
    EXPECT_EQ(std::string(100 + next[w], frame[0]), frame);  // whole, and in each writer's order
    ++next[w];
  }
}

// Frames sent as head and body from many threads at once, some larger than the socket takes in
// one go: whoever writes takes the others' queued frames along, and still every frame arrives
// whole, head next to its own body, in each sender's order.
TEST_F(ConnectedTransport, SendsHeadAndBodyFramesWholeAndInOrderFromManySenders) {
  const int writers = 16;
  const int perWriter = 120;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < perWriter; ++i) {
        // Rounds 39, 79 and 119 of each writer send 256 KiB, the others 10 to 129 bytes, which
        // mixes large writes with small ones queued behind them.
        const std::string body(i % 40 == 39 ? 256 * 1024 : 10 + i, static_cast<char>('A' + w));
        // The prefix counts the two head bytes after it plus the body: for i = 0 that is 2 + 10 =
        // 12. Those two bytes carry the writer's letter and the round, which stays below 128 and
        // so fits a char.
        const std::string head = TestSocketServer::prefix(static_cast<uint32_t>(2 + body.size())) +
                                 std::string(1, static_cast<char>('a' + w)) + static_cast<char>(i);
        EXPECT_TRUE(transport->sendMessage(head.data(), head.size(), body.data(), body.size()));
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_TRUE(server.waitForFrames(writers * perWriter, WAIT));
  std::vector<int> next(writers, 0);
  for (const std::string& frame : server.frames()) {
    ASSERT_GE(frame.size(), 2u);
    const int w = frame[0] - 'a';
    ASSERT_GE(w, 0);
    ASSERT_LT(w, writers);
    // Rounds of one writer must arrive as 0, 1, 2 and so on, whereas frames of different writers
    // may interleave freely.
    const int i = next[w]++;
    EXPECT_EQ(static_cast<char>(i), frame[1]);
    const size_t bodySize = i % 40 == 39 ? 256 * 1024 : static_cast<size_t>(10 + i);
    EXPECT_EQ(std::string(bodySize, static_cast<char>('A' + w)), frame.substr(2));
  }
  // The wait above only covers the total, so this confirms that each writer contributed its full
  // share.
  for (int w = 0; w < writers; ++w) {
    EXPECT_EQ(perWriter, next[w]);
  }
}

TEST_F(ConnectedTransport, PeerCloseFailsTheTransportAndLaterSends) {
  server.closeConnection(0);
  // The close is noticed on another thread, so the send is tried only once the status shows it.
  EXPECT_TRUE(waitForStatus(*transport, TCP_CONNECT_FAILED));
  EXPECT_FALSE(transport->sendMessage("abcd", 4));
  transport->disconnect(server.address());
  EXPECT_EQ(TCP_CONNECT_INIT, transport->getTcpConnectStatus());
  EXPECT_FALSE(transport->sendMessage("abcd", 4));
}

TEST_F(ConnectedTransport, DisconnectClosesTheSocket) {
  transport->disconnect(server.address());
  EXPECT_EQ(TCP_CONNECT_INIT, transport->getTcpConnectStatus());
  EXPECT_TRUE(server.waitForPeerClose(0, WAIT));
  transport->disconnect(server.address());  // a second time does nothing
}

TEST(TcpTransport, DestroyingAConnectedTransportStopsItsReadThread) {
  TestSocketServer server;
  FrameCollector collector;
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<TcpTransport> transport(new TcpTransport(ownerFor(collector), &FrameCollector::onFrame));
    ASSERT_EQ(TCP_CONNECT_PENDING, transport->connect(server.address(), 3000));
    ASSERT_EQ(TCP_CONNECT_SUCCESS, transport->waitTcpConnectEvent(3000));
    ASSERT_TRUE(server.waitForConnections(static_cast<size_t>(i + 1), WAIT));
    // Puts a frame in flight so that destruction may coincide with a delivery. Whether it reaches
    // the collector is left open, hence no check on it.
    server.send(static_cast<size_t>(i), TestSocketServer::frame("hello"));
    transport.reset();  // no disconnect first: the destructor must not leave the thread behind
    EXPECT_TRUE(server.waitForPeerClose(static_cast<size_t>(i), WAIT));
  }
}

TEST(TcpTransport, RefusedConnectReportsFailure) {
  TcpTransport transport(nullptr, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // libevent may report a refusal from connect itself or through the event callback.
  if (transport.connect(test::refusedAddress(), 3000) == TCP_CONNECT_PENDING) {
    EXPECT_EQ(TCP_CONNECT_FAILED, transport.waitTcpConnectEvent(3000));
  }
  EXPECT_EQ(TCP_CONNECT_FAILED, transport.getTcpConnectStatus());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));  // not the time-out
  EXPECT_FALSE(transport.sendMessage("x", 1));
  // The text differs from the address used to connect, yet the transport must still return to its
  // initial status.
  transport.disconnect("refused");
  EXPECT_EQ(TCP_CONNECT_INIT, transport.getTcpConnectStatus());
}

TEST(TcpTransport, UnusableAddressesFailAtOnceWithoutResources) {
  // Covers a host name that cannot resolve, a missing port, port zero and an octet above 255,
  // among others.
  const std::vector<std::string> addresses = {"no-such-host.invalid:9876", "127.0.0.1",
                                              "127.0.0.1:0", "", "300.1.1.1:80"};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    TcpTransport transport(nullptr, nullptr);
    EXPECT_EQ(TCP_CONNECT_FAILED, transport.connect(address, 1000));
    EXPECT_NE(TCP_CONNECT_SUCCESS, transport.getTcpConnectStatus());
    EXPECT_FALSE(transport.sendMessage("x", 1));
    transport.disconnect(address);
  }
}

TEST(TcpTransport, UnansweredConnectTimesOutPendingAndRefusesSends) {
  test::FullBacklogListener listener;
  ASSERT_TRUE(listener.ready());
  TcpTransport transport(nullptr, nullptr);
  ASSERT_EQ(TCP_CONNECT_PENDING, transport.connect(listener.address(), 200));
  EXPECT_FALSE(transport.sendMessage("x", 1));
  // Running out of time is not reported as a failure: the wait returns the status as it stands,
  // still pending.
  EXPECT_EQ(TCP_CONNECT_PENDING, transport.waitTcpConnectEvent(200));
  EXPECT_FALSE(transport.sendMessage("x", 1));
  transport.disconnect(listener.address());
  EXPECT_EQ(TCP_CONNECT_INIT, transport.getTcpConnectStatus());
}

TEST(TcpTransport, WaitReturnsAtOnceWhenTheConnectFinishedBeforeIt) {
  TestSocketServer server;
  TcpTransport transport(nullptr, nullptr);
  ASSERT_EQ(TCP_CONNECT_PENDING, transport.connect(server.address(), 3000));
  // Makes sure the connect has finished before the wait begins. A wait that relied on a later
  // notification alone would sleep its full 4 s and break the 2 s limit below.
  ASSERT_TRUE(waitForStatus(transport, TCP_CONNECT_SUCCESS));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TCP_CONNECT_SUCCESS, transport.waitTcpConnectEvent(4000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  transport.disconnect(server.address());
}

TEST(TcpTransport, DisconnectWakesAWaiterForTheConnectOutcome) {
  test::FullBacklogListener listener;
  ASSERT_TRUE(listener.ready());
  TcpTransport transport(nullptr, nullptr);
  ASSERT_EQ(TCP_CONNECT_PENDING, transport.connect(listener.address(), 30000));
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = transport.waitTcpConnectEvent(30000); });
  // Lets the waiter reach its wait first; otherwise disconnect would probably run before it and no
  // wake-up would be tested.
  std::this_thread::sleep_for(milliseconds(100));
  transport.disconnect(listener.address());
  waiter.join();  // would hang for 30 s without the wake-up
  EXPECT_EQ(TCP_CONNECT_INIT, result.load());
}

TEST(TcpTransport, FreshTransportIsIdle) {
  TcpTransport transport(nullptr, nullptr);
  EXPECT_EQ(TCP_CONNECT_INIT, transport.getTcpConnectStatus());
  EXPECT_FALSE(transport.sendMessage("x", 1));
  transport.disconnect("nowhere");
  EXPECT_EQ(TCP_CONNECT_INIT, transport.getTcpConnectStatus());
  TcpTransport later(nullptr, nullptr);
  // Equality is allowed because both transports may be created within the same clock tick.
  EXPECT_GE(later.getStartTime(), transport.getStartTime());
}

}  // namespace
}  // namespace ostrevia
