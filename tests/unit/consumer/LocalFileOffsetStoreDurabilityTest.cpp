// The offsets file survives crashes and full disks: the new content is flushed to disk under
// the ".bak" name before it is renamed over the file, and a write or flush that fails leaves
// the file as it was. The file system calls of this test binary are interposed to watch and
// to fail them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FakeConsumer.h"
#include "ExceptionText.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "TempHome.h"
#include "consumer/LocalFileOffsetStore.h"

namespace {

// Switches for the interposed calls below. They are atomic because those calls replace the ones of
// the whole process and may come from any thread. The fsync fault works only while recording is
// on; the write fault needs no recording.
std::atomic<bool> g_recording{false};
std::atomic<bool> g_failBakWrite{false};
std::atomic<bool> g_failBakFsync{false};
std::mutex g_eventsMutex;
std::vector<std::string> g_events;

// Asks Linux which file a descriptor refers to. readlink() does not terminate its result, so the
// string is built from the returned length. On failure the result is empty, which does not end in
// ".bak" and so triggers no fault.
std::string pathOfFd(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The length is compared first; otherwise the unsigned subtraction would wrap for a text shorter
// than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void record(const std::string& event) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events.push_back(event);
}

// Finds the definition that comes after this binary's own. An ordinary call by name from inside a
// replacement would call the replacement again, without end.
template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Notes the path and then passes the call on, unless the fault is set for a ".bak" file. In that
// case the real flush is skipped and the caller sees EIO.
extern "C" int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (g_recording.load()) {
    const std::string path = pathOfFd(fd);
    record("fsync " + path);
    if (g_failBakFsync.load() && endsWith(path, ".bak")) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (g_recording.load()) {
    // Noted before the real call, so the list gives the order of the attempts.
    record(std::string("rename ") + from + " " + to);
  }
  return real(from, to);
}

// Simulates a disk that fills up. A write of 8 bytes stores 4, the retry with the remaining 4
// stores 2, then 1, and the last single byte fails with ENOSPC. A writer therefore has to cope
// with short counts as well as with the error.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (g_failBakWrite.load() && endsWith(pathOfFd(fd), ".bak")) {
    // The disk fills up halfway through the new content.
    if (size > 1) {
      return real(fd, data, size / 2);
    }
    errno = ENOSPC;
    return -1;
  }
  return real(fd, data, size);
}

namespace ostrevia {
namespace {

std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LocalFileOffsetStoreDurabilityTest : public ::testing::Test {
 protected:
  // The consumer is registered before the store is built, because a store whose group has no
  // registered consumer gets no file path.
  LocalFileOffsetStoreDurabilityTest()
      : group("DurableGroup_" + testName()), factory(testName() + "@durability-test", 1, 3000, 3, ""), consumer(group) {
    EXPECT_TRUE(factory.registerConsumer(&consumer));
    store.reset(new LocalFileOffsetStore(group, &factory));
  }
  ~LocalFileOffsetStoreDurabilityTest() override {
    // The switches are global, so they are cleared first: a test that ended early must not leave a
    // fault on for the next one. The store goes before the consumer and the factory it was built
    // with.
    g_recording = false;
    g_failBakWrite = false;
    g_failBakFsync = false;
    store.reset();
    factory.unregisterConsumer(&consumer);
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    return g_events;
  }

  // Members are built in this order and destroyed in reverse. The home directory has to exist
  // first, and the group is used to build the consumer.
  TempHome home;
  std::string group;
  MQClientFactory factory;
  FakeConsumer consumer;
  std::unique_ptr<LocalFileOffsetStore> store;
  const MQMessageQueue mq{"T", "broker-a", 0};
};

TEST_F(LocalFileOffsetStoreDurabilityTest, NewContentIsOnDiskBeforeItReplacesTheFile) {
  const std::string file = store->getOffsetFile();
  const std::string dir = file.substr(0, file.rfind('/'));
  store->updateOffset(mq, 42);
  {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.clear();
  }
  // Recording covers just the persist, so calls made while setting up do not appear in the exact
  // list expected below.
  g_recording = true;
  store->persistAll({mq});
  g_recording = false;

  const std::vector<std::string> expected = {
      "fsync " + file + ".bak",
      "rename " + file + ".bak " + file,
      "fsync " + dir,  // the rename itself is made durable
  };
  EXPECT_EQ(events(), expected);
}

// The file holds 10 while memory moves on to 20. After each fault the file must still be the same
// bytes, and a new store must read 10 from it.
TEST_F(LocalFileOffsetStoreDurabilityTest, FailedWriteOrFlushLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    std::atomic<bool>* fault;
  };
  const Case cases[] = {{"disk full mid-write", &g_failBakWrite}, {"flush fails", &g_failBakFsync}};
  store->updateOffset(mq, 10);
  store->persistAll({mq});
  const std::string before = readFile(store->getOffsetFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->updateOffset(mq, 20);
    // Needed for the second case, since the fsync fault is checked only while recording.
    g_recording = true;
    *c.fault = true;
    try {
      store->persistAll({mq});
      // Not fatal, so the switches below are still reset and the second case still runs.
      ADD_FAILURE() << "a failed write was reported as success";
    } catch (const MQClientException& e) {
      EXPECT_EQ(messageText(e), "persistAll:open offset store file failed");
    }
    *c.fault = false;
    g_recording = false;
    EXPECT_EQ(readFile(store->getOffsetFile()), before);

    LocalFileOffsetStore fresh(group, &factory);
    fresh.load();
    EXPECT_EQ(fresh.readOffset(mq, READ_MEMORY, SessionCredentials()), 10);
  }
}

}  // namespace
}  // namespace ostrevia
