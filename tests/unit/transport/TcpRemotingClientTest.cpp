/*
 * Tests the remoting client end to end by running it against a scripted peer in the same process
 * and checking what both sides observed. A test builds an encoded command, the client sends it,
 * and the peer decodes the frame, looks up the rule for its code and answers, delays, drops or
 * closes. Answers find their caller through the opaque number copied from the request. Tests then
 * compare the returned command with the client's pending and connection counts and the peer's
 * frame and connection counts. Client and server threads run beside the test, so shared records
 * are guarded by mutexes or atomics, and a test waits for an event before it asserts on it.
 */
#include "transport/TcpRemotingClient.h"

#include <dirent.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockingClient.h"
#include "Eventually.h"
#include "RecordingWrap.h"
#include "TestSocketServer.h"
#include "common/MemoryBlock.h"
#include "protocol/RemotingCommand.h"
#include "transport/ClientRemotingProcessor.h"
#include "transport/ResponseFuture.h"

namespace ostrevia {
namespace {

using std::chrono::milliseconds;
using test::BlockingClient;
using test::RecordingWrap;
using test::TestSocketServer;
using test::WrapOutcomes;
using test::bodyOf;
using test::eventually;

// Upper bound for events that should happen soon. A wait given this value normally ends much
// earlier, so a generous bound costs time only when a test fails. Checks that something does not
// happen use short fixed times instead, because they run to their end.
const milliseconds WAIT(5000);
const int CODE_PLAIN = 14;  // any request code that is not 38
const int CODE_CONSUMER_LIST = 38;

// Takes ownership of the raw pointer that Decode returns, so callers never delete a decoded
// command themselves.
std::unique_ptr<RemotingCommand> decode(const std::string& frame) {
  MemoryBlock block(frame.data(), frame.size());
  return std::unique_ptr<RemotingCommand>(RemotingCommand::Decode(block));
}

// Returns a command that is ready to send. Encode comes last, after the body is set, so anything
// changed on the command afterwards is not in the bytes already encoded; the one-way test depends
// on this. An empty body leaves SetBody uncalled.
std::unique_ptr<RemotingCommand> request(int code, const std::string& body = "") {
  std::unique_ptr<RemotingCommand> command(new RemotingCommand(code));
  if (!body.empty()) {
    command->SetBody(body.data(), static_cast<int>(body.size()));
  }
  command->Encode();
  return command;
}

// A scriptable name server or broker: answers each request by its code, late, never, or by
// closing the connection. The body of an answer echoes the request's body.
class FakePeer {
 public:
  // ANSWER is the default, so a code without a rule gets an immediate answer with response code 0.
  // Tests therefore set rules only for the codes that should misbehave.
  enum Mode { ANSWER, DROP, CLOSE };
  struct Rule {
    Mode mode = ANSWER;
    int responseCode = 0;
    int delayMillis = 0;
  };
  // Takes the request, never answers it.
  static Rule silent() {
    Rule rule;
    rule.mode = DROP;
    return rule;
  }

  // The handler captures this, so the object must stay where it was built for as long as the
  // server can deliver frames. The mutex member already rules out copying and moving.
  FakePeer()
      : m_server([this](TestSocketServer& server, size_t connection, const std::string& frame) {
          onFrame(server, connection, frame);
        }) {}

  // Replaces the rule for frames looked up from now on. A request that is already sleeping in
  // onFrame holds its own copy and still finishes under the old rule.
  void setRule(int code, Rule rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules[code] = rule;
  }
  std::string address() const { return m_server.address(); }
  TestSocketServer& server() { return m_server; }

  // Decodes all frames the server has recorded, in the server's order. These include answers the
  // client sent to requests of the peer, not just the client's own requests, and the broker test
  // finds the client's reply this way.
  std::vector<std::unique_ptr<RemotingCommand>> requests() {
    std::vector<std::unique_ptr<RemotingCommand>> all;
    for (const std::string& frame : m_server.frames()) {
      all.push_back(decode(frame));
    }
    return all;
  }
  // Counts the same frames as requests(), so the client's answers raise it too. The broker test
  // uses that to notice an answer that should not have been sent.
  size_t requestCount() { return m_server.frames().size(); }

 private:
  // Runs on the server's side for an incoming frame: decode it, copy the rule for its code, wait,
  // then act by mode. The client's own answers are filtered out first, since answering an answer
  // would put a meaningless frame on the connection.
  void onFrame(TestSocketServer& server, size_t connection, const std::string& frame) {
    std::unique_ptr<RemotingCommand> received = decode(frame);
    if (received->isResponseType()) {
      return;  // an answer to a request we sent
    }
    // The rule is copied out under the lock, and the sleep and the send happen after it is
    // released. Holding the lock through a 600 ms delay would block setRule in the test thread for
    // that long.
    Rule rule;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_rules.find(received->getCode());
      if (it != m_rules.end()) {
        rule = it->second;
      }
    }
    // The delay comes before the mode is examined, so it also postpones a CLOSE, not just an
    // answer.
    if (rule.delayMillis > 0) {
      std::this_thread::sleep_for(milliseconds(rule.delayMillis));
    }
    if (rule.mode == DROP) {
      return;
    }
    if (rule.mode == CLOSE) {
      server.closeConnection(connection);
      return;
    }
    // The opaque is taken from the request because the client matches an answer to its waiting
    // call by that number. The response code comes from the rule, so a test can script an error
    // answer.
    RemotingCommand answer(rule.responseCode, "CPP", 63, received->getOpaque(), 0, "answered",
                           nullptr);
    answer.markResponseType();
    // Echoing the body lets a caller prove that it got its own answer and not another call's. It
    // also lets a test choose the size of an answer through the size of its request.
    const std::string body = bodyOf(*received);
    if (!body.empty()) {
      answer.SetBody(body.data(), static_cast<int>(body.size()));
    }
    server.send(connection, BlockingClient::frameOf(answer));
  }

  std::mutex m_mutex;
  std::map<int, Rule> m_rules;
  TestSocketServer m_server;  // last: its threads call onFrame
};

// Counts the requests the client hands to a processor and returns a fixed answer for each. The
// mutex is needed because the client's threads append to the vectors while the test thread polls
// calls().
class RecordingProcessor : public ClientRemotingProcessor {
 public:
  explicit RecordingProcessor(int answerCode) : m_answerCode(answerCode) {}
  // The call is recorded before the answer exists, so calls() can reach its target while the
  // answer is not yet on the wire. A test that needs the answer has to wait for the frame
  // separately.
  RemotingCommand* processRequest(const std::string& peer, RemotingCommand* received) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_calls.push_back(received->getCode());
      m_peers.push_back(peer);
    }
    // The opaque is left at 0 here. The broker test expects the reply on the wire to carry the
    // request's opaque, so filling it in is the client's part.
    RemotingCommand* answer =
        new RemotingCommand(m_answerCode, "CPP", 63, 0, 0, "from client", nullptr);
    answer->SetBody("info", 4);
    return answer;
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
  }
  // Returns a copy made under the lock, so the caller can iterate over it while further requests
  // are being recorded.
  std::vector<std::string> peers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peers;
  }

 private:
  int m_answerCode;
  std::mutex m_mutex;
  std::vector<int> m_calls;
  std::vector<std::string> m_peers;
};

// Uses the steady clock, so a change of the system time cannot upset the bounds. The result is cut
// to whole milliseconds: 1400.9 ms counts as 1400.
milliseconds elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(TcpRemotingClient, SyncRoundTripMatchesResponsesByOpaque) {
  FakePeer peer;
  // The first argument is the number of networkTP worker threads and the second the connect
  // time-out in milliseconds, as the thread-name test and the connect tests show.
  TcpRemotingClient client(4, 3000, 3);
  // Connected first: callers arriving while a connect is under way fail by design.
  std::unique_ptr<RemotingCommand> warmUp = request(CODE_PLAIN);
  ASSERT_NE(nullptr, std::unique_ptr<RemotingCommand>(client.invokeSync(peer.address(), *warmUp, 3000)));
  const int callers = 8;
  const int perCaller = 25;
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    // The caller number t is captured by value because the loop goes on changing its variable
    // while the threads run. Everything else is shared by reference and outlives the threads,
    // which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < perCaller; ++i) {
        // The body is different for each of the 200 calls (8 callers times 25), so an answer
        // delivered to the wrong caller fails the body comparison even if it looks valid
        // otherwise.
        const std::string body = "caller " + std::to_string(t) + " call " + std::to_string(i);
        std::unique_ptr<RemotingCommand> sent = request(CODE_PLAIN, body);
        std::unique_ptr<RemotingCommand> response(client.invokeSync(peer.address(), *sent, 3000));
        if (response && response->getOpaque() == sent->getOpaque() && bodyOf(*response) == body &&
            response->getRemark() == "answered" && response->isResponseType()) {
          ++matched;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(callers * perCaller, matched.load());
  EXPECT_EQ(1u, peer.server().connectionCount());  // one connection per peer, shared
  EXPECT_EQ(0u, client.getPendingSyncCount());
}

TEST(TcpRemotingClient, NoConnectionFailsEveryInvokePath) {
  const std::string address = test::refusedAddress();
  TcpRemotingClient client(2, 1000, 3);
  std::unique_ptr<RemotingCommand> sent = request(CODE_PLAIN);
  EXPECT_EQ(nullptr, client.invokeSync(address, *sent, 1000));
  EXPECT_FALSE(client.invokeHeartBeat(address, *sent));
  client.invokeOneway(address, *sent);
  WrapOutcomes outcomes;
  // The test keeps ownership here and passes only the raw pointer, because a refused invokeAsync
  // leaves the wrapper with its caller. After an accepted call the future deletes the wrapper, and
  // a second owner would delete it twice.
  std::unique_ptr<RecordingWrap> wrap(new RecordingWrap(outcomes));
  EXPECT_FALSE(client.invokeAsync(address, *sent, wrap.get(), 1000));
  // Refused: the caller still owns the wrapper and nothing reached it.
  EXPECT_EQ(0, outcomes.completions + outcomes.exceptions);
  wrap.reset();
  EXPECT_EQ(1, outcomes.destroyed);
  EXPECT_EQ(nullptr, client.invokeSync("", *sent, 1000));  // no name server configured
  EXPECT_EQ(0u, client.getPendingSyncCount());
  EXPECT_EQ(0u, client.getPendingAsyncCount());
}

TEST(TcpRemotingClient, ConnectTimeoutFailsAndACallDuringTheConnectWaitsForIt) {
  test::FullBacklogListener listener;
  ASSERT_TRUE(listener.ready());
  TcpRemotingClient client(2, 1500, 3);
  std::unique_ptr<RemotingCommand> first = request(CODE_PLAIN);
  std::atomic<bool> firstDone{false};
  // A non-null marker that is never dereferenced. If the pointer is null at the end, invokeSync
  // really returned null, whereas starting from nullptr would prove nothing.
  RemotingCommand* firstResult = reinterpret_cast<RemotingCommand*>(1);
  const auto start = std::chrono::steady_clock::now();
  std::thread connecting([&] {
    firstResult = client.invokeSync(listener.address(), *first, 5000);
    firstDone = true;
  });
  // Gives the first call a head start, so that its connect is under way when the second call
  // arrives. 300 ms is well inside the 1500 ms connect time-out.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_FALSE(firstDone.load());
  std::unique_ptr<RemotingCommand> second = request(CODE_PLAIN);
  EXPECT_EQ(nullptr, client.invokeSync(listener.address(), *second, 5000));
  // It waited for the other call's connect, which fails at its connect time-out (1500 ms
  // from its start), and did not start a second connect of its own.
  EXPECT_GE(elapsedSince(start), milliseconds(1400));
  // Both calls were allowed 5000 ms, so returning before 3500 ms shows that the connect time-out
  // ended the wait and not the call's own. The lower bound of 1400 ms leaves 100 ms of slack for
  // timer inaccuracy.
  EXPECT_LT(elapsedSince(start), milliseconds(1500 + 2000));
  connecting.join();
  EXPECT_EQ(nullptr, firstResult);
  EXPECT_EQ("can not connect to server:" + listener.address(), TcpRemotingClient::lastConnectFailure());
}

// The reverse of the previous case: here the call's time-out of 300 ms is shorter than the connect
// time-out of 3000 ms. The second call starts about 200 ms into the connect and must be back
// within 1300 ms, while the first is still connecting.
TEST(TcpRemotingClient, ACallWaitsForAConnectNoLongerThanItsOwnTimeout) {
  test::FullBacklogListener listener;
  ASSERT_TRUE(listener.ready());
  TcpRemotingClient client(2, 3000, 3);
  std::unique_ptr<RemotingCommand> first = request(CODE_PLAIN);
  // The result belongs to the caller, so it is deleted at once; deleting the expected null has no
  // effect.
  std::thread connecting([&] { delete client.invokeSync(listener.address(), *first, 5000); });
  std::this_thread::sleep_for(milliseconds(200));
  std::unique_ptr<RemotingCommand> second = request(CODE_PLAIN);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, client.invokeSync(listener.address(), *second, 300));
  EXPECT_LT(elapsedSince(start), milliseconds(300 + 1000));
  connecting.join();
}

// The caller gives up at 200 ms and the peer answers at 600 ms. For a plain code the time-out
// closes the connection, so the late answer has nowhere to arrive; for code 38 the connection
// stays, and the client must discard the late answer itself.
TEST(TcpRemotingClient, SyncTimeoutClosesTheConnectionExceptForConsumerListRequests) {
  struct Case {
    int code;
    bool keepsConnection;
  };
  const std::vector<Case> cases = {{CODE_PLAIN, false}, {CODE_CONSUMER_LIST, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakePeer peer;
    FakePeer::Rule late;
    late.delayMillis = 600;  // answered, but after the caller gave up
    peer.setRule(c.code, late);
    TcpRemotingClient client(2, 3000, 3);
    std::unique_ptr<RemotingCommand> sent = request(c.code, "late");
    EXPECT_EQ(nullptr, client.invokeSync(peer.address(), *sent, 200));
    EXPECT_EQ(0u, client.getPendingSyncCount());
    if (c.keepsConnection) {
      EXPECT_EQ(1u, client.getConnectionCount());
      // This wait runs its full 800 ms when the connection is kept. Counted from the give-up at
      // 200 ms it lasts until about 1000 ms, past the late answer at 600 ms, so a close caused by
      // that answer would be noticed too.
      EXPECT_FALSE(peer.server().waitForPeerClose(0, milliseconds(800)));
    } else {
      EXPECT_EQ(0u, client.getConnectionCount());
      EXPECT_TRUE(peer.server().waitForPeerClose(0, WAIT));
    }
    std::this_thread::sleep_for(milliseconds(600));  // the late answer arrives, or cannot
    // The late answer was dropped, not handed to the next caller.
    peer.setRule(c.code, FakePeer::Rule());
    std::unique_ptr<RemotingCommand> next = request(c.code, "next");
    std::unique_ptr<RemotingCommand> response(client.invokeSync(peer.address(), *next, 3000));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(next->getOpaque(), response->getOpaque());
    EXPECT_EQ("next", bodyOf(*response));
    // The peer counts connections over its whole life. A kept connection is used again and leaves
    // the count at 1, while a closed one forces the next call to open a second.
    EXPECT_EQ(c.keepsConnection ? 1u : 2u, peer.server().connectionCount());
  }
}

TEST(TcpRemotingClient, ReconnectsAfterThePeerClosedTheConnection) {
  FakePeer peer;
  TcpRemotingClient client(2, 3000, 3);
  std::unique_ptr<RemotingCommand> first = request(CODE_PLAIN, "one");
  std::unique_ptr<RemotingCommand> answer(client.invokeSync(peer.address(), *first, 3000));
  ASSERT_NE(nullptr, answer);
  peer.server().closeConnection(0);
  ASSERT_TRUE(peer.server().waitForPeerClose(0, WAIT));
  std::this_thread::sleep_for(milliseconds(100));  // the client's read thread sees the close
  std::unique_ptr<RemotingCommand> second = request(CODE_PLAIN, "two");
  std::unique_ptr<RemotingCommand> again(client.invokeSync(peer.address(), *second, 3000));
  ASSERT_NE(nullptr, again);
  EXPECT_EQ("two", bodyOf(*again));
  // The peer's count includes the connection that was closed, so it is 2, while the client counts
  // the connections it holds now, which is 1. Together they show one reconnect and no leftover
  // entry for the dead connection.
  EXPECT_EQ(2u, peer.server().connectionCount());
  EXPECT_EQ(1u, client.getConnectionCount());
}

TEST(TcpRemotingClient, AsyncResponseAndTimeoutEachReachTheCallbackOnce) {
  FakePeer peer;
  peer.setRule(CODE_CONSUMER_LIST, FakePeer::silent());
  TcpRemotingClient client(2, 3000, 3);
  WrapOutcomes answered;
  WrapOutcomes unanswered;
  std::unique_ptr<RemotingCommand> toAnswer = request(CODE_PLAIN, "x");
  std::unique_ptr<RemotingCommand> toDrop = request(CODE_CONSUMER_LIST, "y");
  ASSERT_TRUE(client.invokeAsync(peer.address(), *toAnswer, new RecordingWrap(answered), 3000));
  // Once invokeAsync has returned true the wrapper belongs to the client, so the test keeps no
  // pointer to it and watches the outcomes object instead. The peer stays silent for this code, so
  // the 300 ms time-out is the expected end.
  ASSERT_TRUE(client.invokeAsync(peer.address(), *toDrop, new RecordingWrap(unanswered), 300));
  ASSERT_TRUE(answered.waitForEnds(1));
  ASSERT_TRUE(unanswered.waitForEnds(1));
  std::this_thread::sleep_for(milliseconds(500));  // no second outcome may follow
  {
    // The counts are read under the mutex because client threads write them. The sleep above has
    // also given the futures time to delete their wrappers, which happens after the callback and
    // so may still be pending when waitForEnds returns.
    std::lock_guard<std::mutex> lock(answered.mutex);
    EXPECT_EQ(1, answered.completions);
    EXPECT_EQ(0, answered.exceptions);
    EXPECT_EQ(std::vector<int>{0}, answered.codes);
    EXPECT_EQ(std::vector<bool>{true}, answered.sent);
    EXPECT_EQ(1, answered.destroyed);  // owned by the future, deleted with it
  }
  {
    std::lock_guard<std::mutex> lock(unanswered.mutex);
    EXPECT_EQ(0, unanswered.completions);
    EXPECT_EQ(1, unanswered.exceptions);
    EXPECT_EQ(1, unanswered.destroyed);
  }
  EXPECT_EQ(0u, client.getPendingAsyncCount());
  EXPECT_EQ(1u, client.getConnectionCount());  // an asynchronous time-out leaves it open
}

// Records the name of the thread its answer reached it on; may ask for the read thread.
class ThreadRecordingWrap : public RecordingWrap {
 public:
  ThreadRecordingWrap(WrapOutcomes& outcomes, bool onReadThread, std::string& threadName)
      : RecordingWrap(outcomes), m_onReadThread(onReadThread), m_threadName(threadName) {}
  void operationComplete(ResponseFuture* future, bool produceNext) override {
    // Linux limits a thread name to 16 bytes including the terminating zero, so this buffer holds
    // any name whole.
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
      std::lock_guard<std::mutex> lock(m_nameMutex);
      m_threadName = name;
    }
    // The name is stored before the base class records the completion. The test waits for that
    // record, so in the opposite order it could read the name before it was written.
    RecordingWrap::operationComplete(future, produceNext);
  }
  bool handlesAnswerOnReadThread() const override { return m_onReadThread; }
  // Static because the future deletes the wrapper after its completion, while the test still has
  // to lock this mutex to read the name.
  static std::mutex m_nameMutex;

 private:
  bool m_onReadThread;
  // Refers to a string owned by the test, since the name has to be readable after the wrapper is
  // gone. The string must therefore outlive the wrapper.
  std::string& m_threadName;
};
std::mutex ThreadRecordingWrap::m_nameMutex;

TEST(TcpRemotingClient, OnlySmallAnswersOfCallbacksThatAskForItCompleteOnTheReadThread) {
  struct Case {
    bool onReadThread;
    size_t answerBytes;
    const char* thread;
  };
  const Case cases[] = {
      {false, 10, "networkTP"},  // application completions never run where the socket is read
      {true, 10, "networkRead"},
      {true, TcpRemotingClient::READ_THREAD_ANSWER_BYTES + 1024, "networkTP"},
  };
  FakePeer peer;
  TcpRemotingClient client(2, 3000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.onReadThread ? "asks for the read thread, " : "") + std::to_string(c.answerBytes) +
                 " bytes");
    WrapOutcomes outcomes;
    std::string thread;
    // The peer echoes the body, so the request's size sets the answer's size. The third case is
    // 1024 bytes above the client's limit, so asking for the read thread is not enough there.
    std::unique_ptr<RemotingCommand> sent = request(CODE_PLAIN, std::string(c.answerBytes, 'a'));
    ASSERT_TRUE(client.invokeAsync(peer.address(), *sent, new ThreadRecordingWrap(outcomes, c.onReadThread, thread), 3000));
    ASSERT_TRUE(outcomes.waitForEnds(1));
    {
      // The outcomes outlive the wrapper, which the future deletes after the completion.
      std::unique_lock<std::mutex> outcome(outcomes.mutex);
      // Waiting for the deletion also protects the loop: the wrapper refers to the outcomes and
      // the string of this round, which are destroyed when the round ends.
      ASSERT_TRUE(outcomes.changed.wait_for(outcome, WAIT, [&] { return outcomes.destroyed == 1; }));
      EXPECT_EQ(std::vector<int>{0}, outcomes.codes);
    }
    std::lock_guard<std::mutex> lock(ThreadRecordingWrap::m_nameMutex);
    EXPECT_EQ(c.thread, thread);
  }
}

TEST(TcpRemotingClient, AsyncTimeoutRacingTheResponseDeliversExactlyOneOutcome) {
  FakePeer peer;
  FakePeer::Rule late;
  late.delayMillis = 1;
  peer.setRule(CODE_PLAIN, late);
  TcpRemotingClient client(4, 3000, 3);
  const int requests = 200;
  WrapOutcomes outcomes;
  std::vector<std::unique_ptr<RemotingCommand>> sent;
  for (int i = 0; i < requests; ++i) {
    sent.push_back(request(CODE_PLAIN, std::to_string(i)));
    // Time-outs spread around the answer's arrival, so both sides win some.
    ASSERT_TRUE(client.invokeAsync(peer.address(), *sent.back(), new RecordingWrap(outcomes), i % 8));
  }
  ASSERT_TRUE(outcomes.waitForEnds(requests, milliseconds(20000)));
  std::this_thread::sleep_for(milliseconds(300));
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  // The split between answers and time-outs varies from run to run, so only the sum is checked.
  // Below 200 an outcome was lost, above 200 one call was reported twice.
  EXPECT_EQ(requests, outcomes.completions + outcomes.exceptions);
  EXPECT_EQ(requests, outcomes.destroyed);
  EXPECT_EQ(0u, client.getPendingAsyncCount());
}

TEST(TcpRemotingClient, OnewayIsSentWithItsEncodedFlagsAndAnyAnswerIsDropped) {
  FakePeer peer;  // answers everything, one-way or not
  TcpRemotingClient client(2, 3000, 3);
  std::unique_ptr<RemotingCommand> sent = request(CODE_PLAIN, "oneway");
  client.invokeOneway(peer.address(), *sent);
  ASSERT_TRUE(peer.server().waitForFrames(1, WAIT));
  EXPECT_TRUE(sent->isOnewayRPC());
  std::vector<std::unique_ptr<RemotingCommand>> received = peer.requests();
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(sent->getOpaque(), received[0]->getOpaque());
  // request() encoded the command before invokeOneway marked it, and the client sends those bytes
  // as they are. So the sent object reports one-way while the flag on the wire is still 0.
  EXPECT_EQ(0, received[0]->getFlag());
  EXPECT_EQ("oneway", bodyOf(*received[0]));
  // The stray answer matches nothing and the client carries on.
  std::unique_ptr<RemotingCommand> next = request(CODE_PLAIN, "after");
  std::unique_ptr<RemotingCommand> response(client.invokeSync(peer.address(), *next, 3000));
  ASSERT_NE(nullptr, response);
  EXPECT_EQ(next->getOpaque(), response->getOpaque());
}

// An error answer and a missing answer both give false, but they differ in what happens to the
// connection: an answer of either kind keeps it, and silence closes it, as with a synchronous call
// that times out.
TEST(TcpRemotingClient, HeartbeatIsTrueOnlyForAnAnswerWithCodeZero) {
  struct Case {
    const char* name;
    FakePeer::Rule rule;
    bool expected;
    bool closes;
  };
  FakePeer::Rule ok;
  FakePeer::Rule error;
  error.responseCode = 1;
  const FakePeer::Rule silent = FakePeer::silent();
  const std::vector<Case> cases = {{"answered with 0", ok, true, false},
                                   {"answered with an error", error, false, false},
                                   {"never answered", silent, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    peer.setRule(HEARTBEAT, c.rule);
    TcpRemotingClient client(2, 3000, 3);
    std::unique_ptr<RemotingCommand> beat = request(HEARTBEAT, "{}");
    EXPECT_EQ(c.expected, client.invokeHeartBeat(peer.address(), *beat));
    EXPECT_EQ(0u, client.getPendingSyncCount());  // no future left behind, answered or not
    EXPECT_EQ(c.closes ? 0u : 1u, client.getConnectionCount());
  }
}

TEST(TcpRemotingClient, NameServersRotateOnFailureAndStickOtherwise) {
  FakePeer first;
  FakePeer second;
  TcpRemotingClient client(2, 1000, 3);
  // The list mixes in spaces, an entry without a usable address and a trailing semicolon. The
  // client has to get past these and still find both peers.
  client.updateNameServerAddressList(" " + first.address() + " ;not-an-address; " +
                                     second.address() + ";");
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<RemotingCommand> sent = request(GET_TOPIC_ROUTE_INFO);
    // An empty address asks the client to choose a name server from its list.
    std::unique_ptr<RemotingCommand> response(client.invokeSync("", *sent, 3000));
    ASSERT_NE(nullptr, response);
  }
  EXPECT_EQ(5u, first.requestCount());  // the first reachable one, kept while it works
  EXPECT_EQ(0u, second.requestCount());

  first.server().stop();
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<RemotingCommand> sent = request(GET_TOPIC_ROUTE_INFO);
    std::unique_ptr<RemotingCommand> response(client.invokeSync("", *sent, 3000));
    // Each of the five calls must succeed, including the first one after the stop. The failure of
    // the old name server has to be absorbed inside that call and must not reach the caller as a
    // null.
    ASSERT_NE(nullptr, response) << i;
  }
  EXPECT_EQ(5u, second.requestCount());  // moved on once, and stayed
  EXPECT_EQ(1u, second.server().connectionCount());
}

TEST(TcpRemotingClient, NameServerListSkipsUnreachableEntries) {
  FakePeer alive;
  TcpRemotingClient client(2, 1000, 3);
  // The refused address comes first, so the very first call has to move on to the second entry to
  // get an answer.
  client.updateNameServerAddressList(test::refusedAddress() + ";" + alive.address());
  std::unique_ptr<RemotingCommand> sent = request(GET_TOPIC_ROUTE_INFO);
  std::unique_ptr<RemotingCommand> response(client.invokeSync("", *sent, 3000));
  ASSERT_NE(nullptr, response);
  EXPECT_EQ(sent->getOpaque(), response->getOpaque());
  client.updateNameServerAddressList("");  // ignored: the list stays
  std::unique_ptr<RemotingCommand> again = request(GET_TOPIC_ROUTE_INFO);
  std::unique_ptr<RemotingCommand> second(client.invokeSync("", *again, 3000));
  EXPECT_NE(nullptr, second);
}

TEST(TcpRemotingClient, BrokerRequestsReachTheirProcessorAndOnlyTwoWayOnesAreAnswered) {
  FakePeer peer;
  TcpRemotingClient client(2, 3000, 3);
  RecordingProcessor processor(0);
  client.registerProcessor(NOTIFY_CONSUMER_IDS_CHANGED, &processor);
  client.registerProcessor(GET_CONSUMER_RUNNING_INFO, &processor);
  // A first exchange opens the connection the broker then uses.
  std::unique_ptr<RemotingCommand> hello = request(CODE_PLAIN);
  std::unique_ptr<RemotingCommand> answer(client.invokeSync(peer.address(), *hello, 3000));
  ASSERT_NE(nullptr, answer);

  struct Case {
    const char* name;
    int code;
    bool oneway;
    bool handled;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"two-way request with a processor", GET_CONSUMER_RUNNING_INFO, false, true, true},
      {"one-way request with a processor", NOTIFY_CONSUMER_IDS_CHANGED, true, true, false},
      {"request without a processor", RESET_OFFSET, false, false, false},
  };
  size_t handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the request is sent, so an answer shows up as exactly one more frame. In the
    // first case only the opening exchange has been recorded, so the count goes from 1 to 2.
    const size_t framesBefore = peer.requestCount();
    // Flag 2 marks a request as one-way and 0 as two-way. Adding the code to 4242 gives each case
    // its own opaque, so a reply to another case would not pass the check below.
    RemotingCommand fromBroker(c.code, "JAVA", 63, 4242 + c.code, c.oneway ? 2 : 0, "", nullptr);
    ASSERT_TRUE(peer.server().send(0, BlockingClient::frameOf(fromBroker)));
    if (c.handled) {
      ++handled;
      ASSERT_TRUE(eventually([&] { return processor.calls() == handled; }));
    }
    if (c.answered) {
      ASSERT_TRUE(peer.server().waitForFrames(framesBefore + 1, WAIT));
      std::vector<std::unique_ptr<RemotingCommand>> received = peer.requests();
      // The last frame is the reply because the cases run one at a time and nothing else is
      // sending. The reference points into received, which has to stay alive while reply is used.
      const RemotingCommand& reply = *received.back();
      EXPECT_TRUE(reply.isResponseType());
      EXPECT_EQ(4242 + c.code, reply.getOpaque());
      EXPECT_EQ("info", bodyOf(reply));
      EXPECT_EQ("from client", reply.getRemark());
    } else {
      // Nothing signals that an answer was not sent, so the test allows 300 ms for one to appear
      // and then compares the frame count.
      std::this_thread::sleep_for(milliseconds(300));
      EXPECT_EQ(framesBefore, peer.requestCount());
    }
  }
  EXPECT_EQ(handled, processor.calls());
  for (const std::string& address : processor.peers()) {
    EXPECT_EQ(peer.address(), address);
  }
  EXPECT_EQ(1u, peer.server().connectionCount());
}

// A synchronous caller that reads the connection itself while it waits still hands on every
// other frame: an asynchronous answer, a broker request and another caller's answer reach
// their owners while its own answer has not come, and its own comes last.
TEST(TcpRemotingClient, ACallerWaitingOnTheConnectionHandsOnEveryOtherFrame) {
  FakePeer peer;
  peer.setRule(CODE_CONSUMER_LIST, FakePeer::silent());
  TcpRemotingClient client(2, 3000, 3);
  RecordingProcessor processor(0);
  client.registerProcessor(NOTIFY_CONSUMER_IDS_CHANGED, &processor);
  std::unique_ptr<RemotingCommand> hello = request(CODE_PLAIN);
  ASSERT_NE(nullptr, std::unique_ptr<RemotingCommand>(client.invokeSync(peer.address(), *hello, 3000)));

  // Two callers whose answers the test sends itself, the first of them with the connection to
  // itself while both wait.
  std::unique_ptr<RemotingCommand> first = request(CODE_CONSUMER_LIST, "first");
  std::unique_ptr<RemotingCommand> second = request(CODE_CONSUMER_LIST, "second");
  std::unique_ptr<RemotingCommand> firstAnswer;
  std::unique_ptr<RemotingCommand> secondAnswer;
  std::atomic<bool> firstDone{false};
  std::atomic<bool> secondDone{false};
  std::thread firstCaller([&] {
    firstAnswer.reset(client.invokeSync(peer.address(), *first, 10000));
    firstDone = true;
  });
  // Frames are counted from the start: the opening exchange is the first and this caller's request
  // the second. Starting the other caller only after that lets the first take up reading the
  // connection before it has company.
  ASSERT_TRUE(peer.server().waitForFrames(2, WAIT));
  std::thread secondCaller([&] {
    secondAnswer.reset(client.invokeSync(peer.address(), *second, 10000));
    secondDone = true;
  });
  ASSERT_TRUE(peer.server().waitForFrames(3, WAIT));

  WrapOutcomes async;
  std::unique_ptr<RemotingCommand> asyncRequest = request(CODE_PLAIN, "async");
  ASSERT_TRUE(client.invokeAsync(peer.address(), *asyncRequest, new RecordingWrap(async), 5000));
  ASSERT_TRUE(async.waitForEnds(1));
  RemotingCommand fromBroker(NOTIFY_CONSUMER_IDS_CHANGED, "JAVA", 63, 77, 2, "", nullptr);
  ASSERT_TRUE(peer.server().send(0, BlockingClient::frameOf(fromBroker)));
  ASSERT_TRUE(eventually([&] { return processor.calls() == 1; }));

  // Builds an answer frame by hand for a command the peer keeps silent about. Copying the opaque
  // is what directs it to the right caller, so the test decides which caller is answered and when.
  const auto answerTo = [](const RemotingCommand& sent, const std::string& body) {
    RemotingCommand answer(0, "CPP", 63, sent.getOpaque(), 0, "by hand", nullptr);
    answer.markResponseType();
    answer.SetBody(body.data(), static_cast<int>(body.size()));
    return BlockingClient::frameOf(answer);
  };
  // The second caller is answered first, against the order of the requests. If the first caller is
  // the one reading, it has to pass this frame on and keep waiting, which the check on firstDone
  // confirms.
  ASSERT_TRUE(peer.server().send(0, answerTo(*second, "to the second")));
  ASSERT_TRUE(eventually([&] { return secondDone.load(); }));
  EXPECT_FALSE(firstDone.load());
  ASSERT_TRUE(peer.server().send(0, answerTo(*first, "to the first")));
  firstCaller.join();
  secondCaller.join();
  // The answers are plain pointers written by the caller threads, so they are read only after both
  // joins.
  ASSERT_NE(nullptr, firstAnswer);
  ASSERT_NE(nullptr, secondAnswer);
  EXPECT_EQ("to the first", bodyOf(*firstAnswer));
  EXPECT_EQ("to the second", bodyOf(*secondAnswer));
  {
    std::lock_guard<std::mutex> lock(async.mutex);
    EXPECT_EQ(1, async.completions);
  }
  EXPECT_EQ(0u, client.getPendingSyncCount());
  EXPECT_EQ(1u, peer.server().connectionCount());
}

// The connection closed under a caller that reads it (another call's time-out closes it) ends
// that caller's wait at once, not at its own time-out.
TEST(TcpRemotingClient, ClosingTheConnectionEndsTheWaitOfTheCallerReadingIt) {
  FakePeer peer;
  // Only the plain code is silenced; code 38 has no rule, so the opening exchange below is still
  // answered.
  peer.setRule(CODE_PLAIN, FakePeer::silent());
  TcpRemotingClient client(2, 3000, 3);
  std::unique_ptr<RemotingCommand> hello = request(CODE_CONSUMER_LIST);
  ASSERT_NE(nullptr, std::unique_ptr<RemotingCommand>(client.invokeSync(peer.address(), *hello, 3000)));
  std::unique_ptr<RemotingCommand> reading = request(CODE_PLAIN, "long");
  std::atomic<bool> returned{false};
  std::unique_ptr<RemotingCommand> response;
  const auto start = std::chrono::steady_clock::now();
  std::thread caller([&] {
    response.reset(client.invokeSync(peer.address(), *reading, 60000));
    returned = true;
  });
  ASSERT_TRUE(peer.server().waitForFrames(2, WAIT));
  std::unique_ptr<RemotingCommand> shortCall = request(CODE_PLAIN, "short");
  // This call must use the plain code: a time-out on code 38 would keep the connection open, and
  // the long caller would go on waiting.
  EXPECT_EQ(nullptr, client.invokeSync(peer.address(), *shortCall, 300));  // closes the connection
  caller.join();
  // The long call may take 60000 ms, so returning within 10000 ms shows that the close ended it.
  // The wide margin keeps a slow machine from failing the test.
  EXPECT_LT(elapsedSince(start), milliseconds(10000));
  EXPECT_EQ(nullptr, response);
  EXPECT_EQ(0u, client.getPendingSyncCount());
  // The next call opens a new connection and is answered by the read thread or its caller.
  peer.setRule(CODE_PLAIN, FakePeer::Rule());
  std::unique_ptr<RemotingCommand> again = request(CODE_PLAIN, "again");
  std::unique_ptr<RemotingCommand> answered(client.invokeSync(peer.address(), *again, 3000));
  ASSERT_NE(nullptr, answered);
  EXPECT_EQ("again", bodyOf(*answered));
}

// A lone caller reads the connection itself while it waits; closing the connection under it
// (here by the peer, then by shutdown) ends its wait, not its time-out.
TEST(TcpRemotingClient, ALoneCallerReadingTheConnectionLeavesWhenItCloses) {
  // Each round has its own peer and client, because both ways of closing leave the connection
  // unusable for the next round.
  for (const bool byPeer : {true, false}) {
    SCOPED_TRACE(byPeer ? "closed by the peer" : "closed by shutdown");
    FakePeer peer;
    peer.setRule(CODE_PLAIN, FakePeer::silent());
    TcpRemotingClient client(2, 3000, 3);
    std::unique_ptr<RemotingCommand> hello = request(CODE_CONSUMER_LIST);
    ASSERT_NE(nullptr, std::unique_ptr<RemotingCommand>(client.invokeSync(peer.address(), *hello, 3000)));
    std::unique_ptr<RemotingCommand> waiting = request(CODE_PLAIN, "alone");
    std::unique_ptr<RemotingCommand> response;
    const auto start = std::chrono::steady_clock::now();
    std::thread caller([&] { response.reset(client.invokeSync(peer.address(), *waiting, 60000)); });
    // Waits until the request has reached the peer, so the close hits a call that is already
    // waiting for its answer and not one that is still sending.
    ASSERT_TRUE(peer.server().waitForFrames(2, WAIT));
    if (byPeer) {
      peer.server().closeConnection(0);
    } else {
      client.stopAllTcpTransportThread();
    }
    caller.join();
    EXPECT_LT(elapsedSince(start), milliseconds(10000));
    EXPECT_EQ(nullptr, response);
    EXPECT_EQ(0u, client.getPendingSyncCount());
  }
}

// Answers far larger than one receive arrive whole to a caller that reads them itself, one
// after the other on the same connection.
TEST(TcpRemotingClient, LargeAnswersReadByTheirCallerArriveWhole) {
  FakePeer peer;
  TcpRemotingClient client(2, 3000, 3);
  std::unique_ptr<RemotingCommand> hello = request(CODE_PLAIN);
  ASSERT_NE(nullptr, std::unique_ptr<RemotingCommand>(client.invokeSync(peer.address(), *hello, 3000)));
  // The sizes are 65436, 3145735 and 10 bytes. The small one comes last, so bytes left over from
  // the large answer would spoil it.
  for (size_t size : {size_t(64 * 1024 - 100), size_t(3 * 1024 * 1024 + 7), size_t(10)}) {
    SCOPED_TRACE(size);
    std::string body(size, 'b');
    // Puts a letter that depends on the position every 4093 bytes: 'a' at 0, 'l' at 4093 (4093 %
    // 26 = 11), 'w' at 8186. In a body of only 'b', pieces that were swapped or repeated could go
    // unnoticed.
    for (size_t i = 0; i < size; i += 4093) {
      body[i] = static_cast<char>('a' + i % 26);
    }
    std::unique_ptr<RemotingCommand> sent = request(CODE_PLAIN, body);
    std::unique_ptr<RemotingCommand> response(client.invokeSync(peer.address(), *sent, 10000));
    ASSERT_NE(nullptr, response);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, up to 3
    // MB each.
    EXPECT_TRUE(bodyOf(*response) == body);
  }
  EXPECT_EQ(1u, peer.server().connectionCount());
}

TEST(TcpRemotingClient, UndecodableFramesAreDroppedAndTheConnectionKeepsWorking) {
  FakePeer peer;
  TcpRemotingClient client(2, 3000, 3);
  std::unique_ptr<RemotingCommand> hello = request(CODE_PLAIN);
  std::unique_ptr<RemotingCommand> answer(client.invokeSync(peer.address(), *hello, 3000));
  ASSERT_NE(nullptr, answer);
  // The lengths are given explicitly because the data contains zero bytes, at which a plain C
  // string would end. The 9 is a four-byte header length plus the five characters of {bad}. The
  // second entry announces 4096 header bytes but holds two, and the third is too short for the
  // length field itself.
  const std::vector<std::string> garbage = {
      TestSocketServer::frame(std::string("\0\0\0\x05{bad}", 9)),
      TestSocketServer::frame(std::string("\0\0\x10\0{}", 6)),  // header runs past the frame
      TestSocketServer::frame("\x01"),
  };
  for (const std::string& bytes : garbage) {
    ASSERT_TRUE(peer.server().send(0, bytes));
  }
  // No pause is needed before this call. The connection keeps bytes in order, so the client has to
  // get past all three bad frames before it can reach this answer.
  std::unique_ptr<RemotingCommand> next = request(CODE_PLAIN, "still here");
  std::unique_ptr<RemotingCommand> response(client.invokeSync(peer.address(), *next, 3000));
  ASSERT_NE(nullptr, response);
  EXPECT_EQ("still here", bodyOf(*response));
  EXPECT_EQ(1u, peer.server().connectionCount());
}

TEST(TcpRemotingClient, ShutdownWakesEverySyncWaiterAndRefusesLaterCalls) {
  FakePeer peer;
  peer.setRule(CODE_CONSUMER_LIST, FakePeer::silent());
  TcpRemotingClient client(2, 3000, 3);
  std::unique_ptr<RemotingCommand> warmUp = request(CODE_PLAIN);
  ASSERT_NE(nullptr, std::unique_ptr<RemotingCommand>(client.invokeSync(peer.address(), *warmUp, 3000)));
  const int waiters = 4;
  std::atomic<int> returned{0};
  std::atomic<int> nulls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      std::unique_ptr<RemotingCommand> sent = request(CODE_CONSUMER_LIST);
      std::unique_ptr<RemotingCommand> response(client.invokeSync(peer.address(), *sent, 60000));
      nulls += response ? 0 : 1;
      ++returned;
    });
  }
  // Five frames: the warm-up and one from each of the four waiters. Stopping earlier could catch a
  // call before it was sent, which would test a refusal and not the waking of a waiter.
  EXPECT_TRUE(peer.server().waitForFrames(waiters + 1, WAIT));
  const auto start = std::chrono::steady_clock::now();
  client.stopAllTcpTransportThread();
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_LT(elapsedSince(start), milliseconds(10000));
  EXPECT_EQ(waiters, nulls.load());
  EXPECT_EQ(0u, client.getConnectionCount());
  EXPECT_TRUE(peer.server().waitForPeerClose(0, WAIT));

  std::unique_ptr<RemotingCommand> late = request(CODE_PLAIN);
  EXPECT_EQ(nullptr, client.invokeSync(peer.address(), *late, 1000));
  WrapOutcomes outcomes;
  RecordingWrap* wrap = new RecordingWrap(outcomes);
  EXPECT_FALSE(client.invokeAsync(peer.address(), *late, wrap, 1000));
  // The refused call left the wrapper with the test, so it is deleted here by hand.
  delete wrap;
  EXPECT_EQ(0u, client.getConnectionCount());
  client.stopAllTcpTransportThread();  // a second time does nothing
}

// Lists the names of the threads of this process through Linux's /proc, where each one has a
// directory under task. If that directory cannot be opened the list is empty. A thread that ends
// while the list is read may add an empty name, so a single reading can be slightly off.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return names;
  }
  while (dirent* entry = readdir(tasks)) {
    // Skips the entries "." and "..", which are not threads.
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // getline drops the newline at the end of the file, so the names can be compared exactly.
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(tasks);
  return names;
}

int countNamed(const std::vector<std::string>& names, const std::string& name) {
  int count = 0;
  for (const std::string& n : names) {
    count += n == name ? 1 : 0;
  }
  return count;
}

TEST(TcpRemotingClient, ThreadsCarryTheirNamesAndEndAtShutdown) {
  FakePeer peer;
  // Taken after the peer was built, so that threads already running are part of the baseline. The
  // checks below compare differences, because the process may hold threads that do not belong to
  // this client.
  const std::vector<std::string> before = threadNames();
  {
    TcpRemotingClient client(3, 3000, 3);
    std::unique_ptr<RemotingCommand> sent = request(CODE_PLAIN);
    // A completed exchange before the second reading shows that the client is up and its
    // connection is being served when the names are collected.
    std::unique_ptr<RemotingCommand> response(client.invokeSync(peer.address(), *sent, 3000));
    ASSERT_NE(nullptr, response);
    const std::vector<std::string> running = threadNames();
    EXPECT_EQ(countNamed(before, "networkTP") + 3, countNamed(running, "networkTP"));
    EXPECT_EQ(countNamed(before, "networkTimeout") + 1, countNamed(running, "networkTimeout"));
    EXPECT_EQ(countNamed(before, "networkRead") + 1, countNamed(running, "networkRead"));
  }  // destroyed without an explicit shutdown
  // Polls because a finished thread can stay listed under /proc for a moment, and because one
  // reading may catch a thread on its way out.
  EXPECT_TRUE(eventually([&] { return threadNames().size() == before.size(); }));
}

}  // namespace
}  // namespace ostrevia
