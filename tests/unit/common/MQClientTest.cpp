/*
 * Checks the settings, identity and lifecycle of MQClient, and how MQClientManager shares one
 * MQClientFactory among clients with the same client id. The early tests use a client that is
 * never started and look at defaults, setters and refused queries. The later ones take factories
 * from the manager directly or through started producers, and follow the holder count down to
 * removal. The environment, the logger and the manager's registry are shared by the whole process,
 * so tests restore what they change or use client ids of their own.
 */
#include "MQClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "DefaultMQProducer.h"
#include "ExceptionText.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "MQClientManager.h"
#include "TempHome.h"
#include "common/UtilAll.h"

namespace ostrevia {
namespace {

// MQClient with its state reachable, as a subclass would set it.
class PlainClient : public MQClient {
 public:
  // Changes the state without start() or shutdown(), so a test can reach STATE_SHUTDOWN with no
  // factory behind the client.
  void setState(LifecycleState state) { m_serviceState = state; }
};

class MQClientTest : public ::testing::Test {
 protected:
  // One TempHome serves the whole suite: it is made before the first test and destroyed after the
  // last, so tests must not expect a fresh one.
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }
  static std::unique_ptr<TempHome> s_home;
};

std::unique_ptr<TempHome> MQClientTest::s_home;

TEST_F(MQClientTest, NameServerAddressComesFromTheEnvironment) {
  const char* old = std::getenv("NAMESRV_ADDR");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("NAMESRV_ADDR", "127.0.0.1:9876;127.0.0.1:9877", 1);
  {
    PlainClient client;
    EXPECT_EQ(client.getNamesrvAddr(), "127.0.0.1:9876;127.0.0.1:9877");
  }
  unsetenv("NAMESRV_ADDR");
  {
    PlainClient client;
    EXPECT_EQ(client.getNamesrvAddr(), "");
  }
  // If the variable was not set at the start, the unsetenv above has already restored that state.
  if (old) {
    setenv("NAMESRV_ADDR", saved.c_str(), 1);
  }
}

TEST_F(MQClientTest, DefaultsOfANewClient) {
  PlainClient client;
  EXPECT_EQ(client.getInstanceName(), "DEFAULT");
  EXPECT_EQ(client.getGroupName(), "");
  EXPECT_EQ(client.getFactory(), nullptr);
  EXPECT_EQ(client.getServiceState(), STATE_CREATED);
  EXPECT_FALSE(client.isServiceStateOk());
  EXPECT_EQ(client.getTcpTransportConnectTimeout(), 3000u);
  // This getter answers in whole seconds although its setter takes milliseconds, so the default
  // reads 3 and not 3000.
  EXPECT_EQ(client.getTcpTransportTryLockTimeout(), 3u);
  EXPECT_EQ(client.getSessionCredentials().getAuthChannel(), "ZEPHYN");
}

TEST_F(MQClientTest, TryLockTimeoutIsStoredInWholeSeconds) {
  // The setter divides by 1000, drops the remainder and raises the result to at least 1: 2500
  // gives 2, while 999 would give 0 and becomes 1.
  struct Case {
    uint64_t millis;
    uint64_t seconds;
  } cases[] = {{0, 1}, {999, 1}, {1000, 1}, {2500, 2}, {60000, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    PlainClient client;
    client.setTcpTransportTryLockTimeout(c.millis);
    EXPECT_EQ(client.getTcpTransportTryLockTimeout(), c.seconds);
  }
}

TEST_F(MQClientTest, PullThreadNumOnlyGrows) {
  PlainClient client;
  int hardware = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, and the comparisons below need a
  // real default.
  ASSERT_GT(hardware, 0);
  EXPECT_EQ(client.getTcpTransportPullThreadNum(), hardware);
  // 1 can never exceed the hardware count, so the request is ignored. The later request for 24
  // more than the default is larger and is stored as given.
  client.setTcpTransportPullThreadNum(1);
  EXPECT_EQ(client.getTcpTransportPullThreadNum(), hardware);
  client.setTcpTransportPullThreadNum(hardware + 24);
  EXPECT_EQ(client.getTcpTransportPullThreadNum(), hardware + 24);
}

TEST_F(MQClientTest, SessionCredentialsSetterKeepsTheOtherFields) {
  PlainClient client;
  client.setSessionCredentials("ak", "sk", "CHANNEL");
  EXPECT_EQ(client.getSessionCredentials().getAccessKey(), "ak");
  EXPECT_EQ(client.getSessionCredentials().getSecretKey(), "sk");
  EXPECT_EQ(client.getSessionCredentials().getAuthChannel(), "CHANNEL");
  EXPECT_EQ(client.getSessionCredentials().getSignature(), "");
}

TEST_F(MQClientTest, ClientIdIsPidAddressAndInstance) {
  PlainClient client;
  std::string expected =
      std::to_string(getpid()) + "-" + UtilAll::getLocalAddress() + "@" + "DEFAULT";
  EXPECT_EQ(client.getMQClientId(), expected);
  // The id follows the current instance name and is not fixed at construction, so renaming a
  // client changes which factory it would share.
  client.setInstanceName("other");
  EXPECT_EQ(client.getMQClientId(), std::to_string(getpid()) + "-" + UtilAll::getLocalAddress() + "@other");
}

TEST_F(MQClientTest, QueriesAreRefusedWhenNotRunning) {
  PlainClient client;
  client.setGroupName("g");
  // The client has no factory at this point, so the queries must be refused by the state check
  // before they try to use one.
  MQMessageQueue mq("T", "broker-a", 0);
  EXPECT_THROW(client.maxOffset(mq), MQClientException);
  EXPECT_THROW(client.getTopicMessageQueueInfo("T"), MQClientException);
  try {
    client.minOffset(mq);
    FAIL() << "minOffset must be refused";
  } catch (const MQClientException& e) {
    // messageText yields the message alone, without the code and location that what() adds. The
    // wording differs by state: a client in STATE_CREATED is "not started", one in STATE_SHUTDOWN
    // "has been shut down".
    EXPECT_EQ(messageText(e), "The client of group[g] is not started");
  }
  client.setState(STATE_SHUTDOWN);
  try {
    client.searchOffset(mq, 0);
    FAIL() << "searchOffset must be refused";
  } catch (const MQClientException& e) {
    EXPECT_EQ(messageText(e), "The client of group[g] has been shut down");
  }
}

TEST_F(MQClientTest, LogLevelIsForwardedToTheProcessLogger) {
  PlainClient a;
  PlainClient b;
  // The old level is kept and put back at the end, since a changed level would carry over into
  // later tests of this process.
  int before = a.getLogLevel();
  a.setLogLevel(5);
  EXPECT_EQ(b.getLogLevel(), 5) << "the logger is process-wide";
  a.setLogLevel(before);
}

// --- MQClientManager -------------------------------------------------------------------

TEST_F(MQClientTest, ManagerHandsOutOneFactoryPerClientId) {
  MQClientManager* manager = MQClientManager::getInstance();
  const std::string id = "manager-test@one";
  // Each call for an id adds a holder, including calls that return an existing factory, so every
  // one needs its own release.
  MQClientFactory* first = manager->getMQClientFactory(id, 2, 3000, 3, "");
  MQClientFactory* again = manager->getMQClientFactory(id, 8, 100, 1, "unit");
  EXPECT_EQ(first, again) << "later settings are ignored for a known client id";
  EXPECT_EQ(manager->getHolderCount(id), 2);
  MQClientFactory* other = manager->getMQClientFactory("manager-test@two", 2, 3000, 3, "");
  EXPECT_NE(first, other);

  // A release returns an empty pointer while holders remain. The last one takes the id out of the
  // registry and passes ownership to the caller, who destroys the factory with last.reset().
  EXPECT_FALSE(manager->releaseClientFactory(id, first)) << "one holder is left";
  std::unique_ptr<MQClientFactory> last = manager->releaseClientFactory(id, first);
  EXPECT_EQ(last.get(), first);
  EXPECT_FALSE(manager->hasClientFactory(id));
  last.reset();

  // This drops the entry although its one holder never released it. An unknown id is accepted and
  // ignored.
  manager->removeClientFactory("manager-test@two");
  EXPECT_FALSE(manager->hasClientFactory("manager-test@two"));
  manager->removeClientFactory("manager-test@never");  // nothing to do
}

TEST_F(MQClientTest, ProducersShareTheFactoryOfTheirInstanceName) {
  DefaultMQProducer a("mqclient-share-a");
  DefaultMQProducer b("mqclient-share-b");
  DefaultMQProducer c("mqclient-share-c");
  // The instance name is part of the client id, so it has to be set before start() asks for the
  // factory. Process and address are the same for all three producers, which leaves this name to
  // tell the ids apart.
  a.setInstanceName("share-test");
  b.setInstanceName("share-test");
  c.setInstanceName("share-test-other");
  for (DefaultMQProducer* p : {&a, &b, &c}) {
    p->setNamesrvAddr("127.0.0.1:1");
    p->start();
  }
  EXPECT_EQ(a.getFactory(), b.getFactory());
  EXPECT_NE(a.getFactory(), c.getFactory());
  std::string sharedId = a.getMQClientId();
  EXPECT_EQ(MQClientManager::getInstance()->getHolderCount(sharedId), 2);
  a.shutdown();
  EXPECT_TRUE(MQClientManager::getInstance()->hasClientFactory(sharedId)) << "b still uses it";
  // Shutting down one producer must only give up its hold; the shared factory keeps running for
  // the other.
  EXPECT_EQ(b.getFactory()->getServiceState(), STATE_RUNNING);
  b.shutdown();
  EXPECT_FALSE(MQClientManager::getInstance()->hasClientFactory(sharedId)) << "the last client removes it";
  c.shutdown();
}

// Clients of one client id started and shut down at the same moment on many threads must
// neither corrupt the registry nor use a factory another thread destroyed.
TEST_F(MQClientTest, ConcurrentStartAndShutdownOfOneClientId) {
  const std::string instance = "concurrent-lifecycle";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Six threads with eight rounds each make 48 start and shutdown cycles on one client id. Each
  // thread has its own group name, so their producers do not collide inside a shared factory.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &instance, &failures]() {
      for (int round = 0; round < 8; ++round) {
        DefaultMQProducer producer("concurrent-group-" + std::to_string(t));
        producer.setInstanceName(instance);
        producer.setNamesrvAddr("127.0.0.1:1");
        try {
          producer.start();
          // The factory may also hold producers of other threads, so the lookup by group must
          // return exactly this object.
          if (producer.getFactory() == nullptr || producer.getFactory()->selectProducer(producer.getGroupName()) != &producer) {
            ++failures;
          }
          producer.shutdown();
        } catch (const std::exception&) {
          // An exception that left the thread function would end the process through
          // std::terminate, so it is counted instead.
          ++failures;
        }
      }
    });
  }
  // The threads hold references to instance and failures, so all must be joined before the count
  // is read and the locals go away.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // The probe is never started. It has the same process, address and instance name as the
  // producers, so it yields their client id.
  PlainClient probe;
  probe.setInstanceName(instance);
  EXPECT_FALSE(MQClientManager::getInstance()->hasClientFactory(probe.getMQClientId()));
}

}  // namespace
}  // namespace ostrevia
