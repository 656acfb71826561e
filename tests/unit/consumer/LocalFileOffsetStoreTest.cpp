// The broadcasting consumers' offsets file: where it lives (and that no group or instance
// name can move it), its text-archive format, the round trip, the failures that must stop a
// consumer's start, and that a failed or interrupted write never costs the previous file.
#include "consumer/LocalFileOffsetStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "FakeConsumer.h"
#include "ExceptionText.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "TempHome.h"
#include "common/UtilAll.h"

namespace ostrevia {
namespace {

namespace fs = boost::filesystem;

const char* const EMPTY_FILE_TEXT =
    "open offset store file failed, please check whether offsets.Json is cleared by operator, if so, delete this "
    "offsets.Json file and then restart consumer";

// Two queues and their keys as the file holds them: styled JSON, members sorted, three spaces.
const MQMessageQueue QA("T", "broker-a", 3);
const MQMessageQueue QB("%RETRY%G", "broker-b", 0);
// 69 characters, newlines included. The archive writes this length in front of the key, so
// changing the text means changing the numbers in the expected files.
const std::string KEY_A = "{\n   \"brokerName\" : \"broker-a\",\n   \"queueId\" : 3,\n   \"topic\" : \"T\"\n}\n";
// 76 characters: the topic has eight letters where KEY_A has one, which adds seven to 69.
const std::string KEY_B =
    "{\n   \"brokerName\" : \"broker-b\",\n   \"queueId\" : 0,\n   \"topic\" : \"%RETRY%G\"\n}\n";
// What an older writer (archive library version 12) left: QA = 57, QB = 0.
const std::string GOLDEN_V12 =
    "22 serialization::archive 12 0 0 2 0 0 0 69 " + KEY_A + " 57 76 " + KEY_B + " 0\n";

// Keeps the groups of different tests apart by building the test's name into them.
std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Replaces the whole content and closes the file on return, so a store can read it at once. It
// creates no directory; the store's constructor has to have run first when the offsets file is the
// target.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns the outcome of load() into a text to compare: the message of the exception, or an empty
// string when loading succeeded. Exceptions of other types pass through and fail the test.
std::string loadError(LocalFileOffsetStore& store) {
  try {
    store.load();
  } catch (const MQClientException& e) {
    return messageText(e);
  }
  return "";
}

class LocalFileOffsetStoreTest : public ::testing::Test {
 protected:
  // The instance name is set and the consumer registered before any store is made, since the
  // constructor of the store works out its path from them.
  LocalFileOffsetStoreTest()
      : group("BroadcastGroup_" + testName()),
        factory(testName() + "@offset-store-test", 1, 3000, 3, ""),
        consumer(group) {
    consumer.setInstanceName("inst");
    EXPECT_TRUE(factory.registerConsumer(&consumer));
  }
  ~LocalFileOffsetStoreTest() override { factory.unregisterConsumer(&consumer); }

  // Another call gives another store on the same file with an empty table, which is how these
  // tests play a restart of the consumer.
  std::unique_ptr<LocalFileOffsetStore> newStore() {
    return std::unique_ptr<LocalFileOffsetStore>(new LocalFileOffsetStore(group, &factory));
  }
  // Reads the table alone, so a value that is merely in the file gives OFFSET_NOT_FOUND until it
  // has been loaded.
  int64_t memory(OffsetStore& store, const MQMessageQueue& mq) { return store.readOffset(mq, READ_MEMORY, none); }

  TempHome home;
  std::string group;
  MQClientFactory factory;
  FakeConsumer consumer;
  SessionCredentials none;
};

TEST_F(LocalFileOffsetStoreTest, FileLivesUnderHomeByAddressInstanceAndGroup) {
  auto store = newStore();
  const std::string dir = home.path() + "/.ostrevia_offsets/" + UtilAll::getLocalAddress() + "@inst/" + group;
  EXPECT_EQ(store->getOffsetFile(), dir + "/offsets.Json");
  // The directory is there as soon as the store is constructed, before anything is persisted.
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(LocalFileOffsetStoreTest, NamesCannotLeadOutsideTheOffsetsDirectory) {
  struct Case {
    const char* group;
    const char* instance;
  };
  const Case cases[] = {
      {"../../escape", "inst"}, {"g1", "../../../../tmp"}, {"a/b", "c\\d"}, {"..", ".."}, {"/abs", "/"},
  };
  // Links in the path of the home directory are resolved here and again for the file below;
  // otherwise two spellings of the same place would compare as different.
  const fs::path root = fs::canonical(home.path()) / ".ostrevia_offsets";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " / " + c.instance);
    FakeConsumer named(c.group);
    named.setInstanceName(c.instance);
    MQClientFactory own(testName() + c.group + "@sanitize", 1, 3000, 3, "");
    ASSERT_TRUE(own.registerConsumer(&named));
    LocalFileOffsetStore store(c.group, &own);
    store.updateOffset(QA, 5);
    // The file has to exist before canonical() can resolve it, so something is persisted first.
    store.persistAll({QA});
    // Three steps up from the file must land exactly on the root. A separator left in a name would
    // add a level, and a ".." left in one would take a level away.
    const fs::path file = fs::canonical(store.getOffsetFile());
    // .ostrevia_offsets / <address>@<instance> / <group> / offsets.Json
    EXPECT_EQ(file.parent_path().parent_path().parent_path(), root);
    own.unregisterConsumer(&named);
  }
  // Slashes and backslashes become underscores, and each pair of dots becomes two, taken from the
  // left: "..." turns into "__." because the third dot has no partner. A single dot and the other
  // characters tried here are kept.
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "a_b"}, {"..", "__"}, {"...", "__."}, {"x..y", "x__y"}, {"a\\b", "a_b"}, {"ok-1_%|", "ok-1_%|"}}) {
    EXPECT_EQ(LocalFileOffsetStore::sanitizePathComponent(c.first), c.second) << c.first;
  }
}

// A missing file is the normal state of a new consumer, so load() does not throw and each way of
// reading answers OFFSET_NOT_FOUND, not OFFSET_READ_FAILED.
TEST_F(LocalFileOffsetStoreTest, FirstStartWithoutFileLeavesTheTableEmpty) {
  auto store = newStore();
  EXPECT_NO_THROW(store->load());
  for (ReadOffsetType type : {READ_MEMORY, READ_STORE, READ_MEMORY_THEN_STORE}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(store->readOffset(QA, type, none), OFFSET_NOT_FOUND);
  }
}

TEST_F(LocalFileOffsetStoreTest, EmptyOrUndecodableFileFailsLoadWithTheStoreText) {
  // Made before any file is written, because the constructor creates the directory that
  // writeFile() needs.
  auto store = newStore();
  const std::string loadText = "load offset store file: " + store->getOffsetFile() +
                               " failed, please check whether offsets.Json is cleared by operator, if so, delete "
                               "this offsets.Json file and then restart consumer";
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // An empty file has a text of its own; the other contents share one. The damaged archives start
  // out plausible: "count beyond the entries" announces 3 queues and holds one, and "key length
  // past the file" announces 200 characters where a key of 69 and a few more bytes are left.
  const Case cases[] = {
      {"empty", "", EMPTY_FILE_TEXT},
      {"not an archive", "{\"offsets\": 3}\n", loadText},
      {"torn mid-entry", GOLDEN_V12.substr(0, GOLDEN_V12.size() / 2), loadText},
      {"count beyond the entries", "22 serialization::archive 12 0 0 3 0 0 0 69 " + KEY_A + " 57\n", loadText},
      // Damaged lengths must be refused before anything of that size is allocated.
      {"key length of a petabyte", "22 serialization::archive 12 0 0 1 0 0 0 999999999999999 " + KEY_A + " 57\n",
       loadText},
      {"key length past the file", "22 serialization::archive 12 0 0 1 0 0 0 200 " + KEY_A + " 57\n", loadText},
      {"signature length of a petabyte", "999999999999999 serialization::archive 12 0 0 0 0\n", loadText},
      {"length beyond 64 bits", "22 serialization::archive 12 0 0 1 0 0 0 99999999999999999999999 x 1\n", loadText},
      // Class info the writer never makes sends the reader down another path, to other lengths.
      {"tracked map", "22 serialization::archive 8 1 0 0 3 0 0 0 88888888883", loadText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(store->getOffsetFile(), c.content);
    // load() throws while the single read below reports the same damage as a return value, so both
    // paths are checked for each content.
    EXPECT_EQ(loadError(*store), c.error);
    EXPECT_EQ(store->readOffset(QA, READ_STORE, none), OFFSET_READ_FAILED)
        << "an unreadable file is no first start";
  }
}

TEST_F(LocalFileOffsetStoreTest, FileThatExistsButCannotBeOpenedFailsLoad) {
  auto store = newStore();
  // A missing file would count as a first start, so the test needs a path that exists and still
  // cannot be opened.
  fs::create_symlink(store->getOffsetFile(), store->getOffsetFile());  // a loop: open fails with ELOOP
  EXPECT_EQ(loadError(*store),
            "open offset store file failed, please check directory:%s is deleted by operator or offset.Json file is "
            "cleared by operator, and then restart consumer");
  EXPECT_EQ(store->readOffset(QA, READ_STORE, none), OFFSET_READ_FAILED);
}

TEST_F(LocalFileOffsetStoreTest, ReadsTheFileOfAnOlderWriter) {
  auto store = newStore();
  writeFile(store->getOffsetFile(), GOLDEN_V12);
  store->load();
  EXPECT_EQ(memory(*store, QA), 57);
  // Zero is a stored offset here and differs from OFFSET_NOT_FOUND, which a lost entry would give.
  EXPECT_EQ(memory(*store, QB), 0);

  // Keys are queues, not texts: another writer's spacing still finds the queue.
  const std::string compactKey = "{\"brokerName\":\"broker-a\",\"queueId\":3,\"topic\":\"T\"}";
  writeFile(store->getOffsetFile(), "22 serialization::archive 12 0 0 1 0 0 0 " +
                                        std::to_string(compactKey.size()) + " " + compactKey + " 91\n");
  // Has to be READ_STORE: the table still holds 57 from the load above, and just a fresh look at
  // the file can give 91.
  EXPECT_EQ(store->readOffset(QA, READ_STORE, none), 91);
}

TEST_F(LocalFileOffsetStoreTest, WritesTheArchiveLayoutWithExactlyTheQueuesPassed) {
  auto store = newStore();
  // Has an entry in the table but is left out of the call, while QB is passed without having an
  // entry. The file must follow the list, not the table.
  const MQMessageQueue notPassed("T", "broker-a", 7);
  store->updateOffset(QA, 57);
  store->updateOffset(notPassed, 99);
  store->persistAll({QA, QB});
  EXPECT_EQ(memory(*store, QB), 0) << "a queue without an entry is written as 0 and stored";

  const std::string text = readFile(store->getOffsetFile());
  // The number is the length of the word that follows it: "serialization::archive" has 22
  // characters.
  const std::string signature = "22 serialization::archive ";
  ASSERT_EQ(text.compare(0, signature.size(), signature), 0) << text;
  // Cuts off the number after the signature, which depends on the archive library in use. The rest
  // of the layout is compared exactly.
  const std::string afterVersion = text.substr(text.find(' ', signature.size()));
  EXPECT_EQ(afterVersion, " 0 0 2 0 0 0 69 " + KEY_A + " 57 76 " + KEY_B + " 0\n");
  EXPECT_FALSE(fs::exists(store->getOffsetFile() + ".bak"));

  auto fresh = newStore();
  fresh->load();
  EXPECT_EQ(memory(*fresh, QA), 57);
  EXPECT_EQ(memory(*fresh, QB), 0);
  // The 99 set above stayed in the memory of the first store and never reached the file.
  EXPECT_EQ(memory(*fresh, notPassed), OFFSET_NOT_FOUND);
}

// Persisting no queues still writes a complete archive with a count of zero. That is not the same
// as a file of zero bytes, which load() refuses.
TEST_F(LocalFileOffsetStoreTest, EmptyPersistRoundTrips) {
  auto store = newStore();
  store->persistAll({});
  auto fresh = newStore();
  EXPECT_NO_THROW(fresh->load());
  EXPECT_EQ(memory(*fresh, QA), OFFSET_NOT_FOUND);
}

// Loading merges into the table. QA is in the file, so its 3 becomes 10; the other queue is not,
// so its 8 stays.
TEST_F(LocalFileOffsetStoreTest, LoadKeepsOtherEntriesAndOverwritesTheFilesQueues) {
  auto writer = newStore();
  writer->updateOffset(QA, 10);
  writer->persistAll({QA});
  auto store = newStore();
  const MQMessageQueue other("T", "broker-a", 1);
  store->updateOffset(QA, 3);
  store->updateOffset(other, 8);
  store->load();
  EXPECT_EQ(memory(*store, QA), 10);
  EXPECT_EQ(memory(*store, other), 8);
}

TEST_F(LocalFileOffsetStoreTest, ReadStoreTakesOnlyThatQueueFromTheFile) {
  auto store = newStore();
  store->updateOffset(QA, 10);
  store->updateOffset(QB, 5);
  store->persistAll({QA, QB});
  store->updateOffset(QA, 50);  // consumed further since the last persist
  store->updateOffset(QB, 6);

  // The file says 5 and memory says 6. Reading from the store returns 5 and also puts it into the
  // table, as the next line shows.
  EXPECT_EQ(store->readOffset(QB, READ_STORE, none), 5);
  EXPECT_EQ(memory(*store, QB), 5);
  EXPECT_EQ(memory(*store, QA), 50) << "reading one queue must not roll the others back";
  // Memory wins when it has an entry: 50 comes back although the file still says 10.
  EXPECT_EQ(store->readOffset(QA, READ_MEMORY_THEN_STORE, none), 50);
  const MQMessageQueue absent("T", "broker-c", 0);
  EXPECT_EQ(store->readOffset(absent, READ_STORE, none), OFFSET_NOT_FOUND);
  // A value outside the enumerators is answered like a missing queue, without an exception.
  EXPECT_EQ(store->readOffset(absent, static_cast<ReadOffsetType>(7), none), OFFSET_NOT_FOUND);
}

TEST_F(LocalFileOffsetStoreTest, AFailedOrInterruptedWriteLeavesThePreviousFileWhole) {
  auto store = newStore();
  store->updateOffset(QA, 10);
  store->persistAll({QA});
  const std::string file = store->getOffsetFile();
  const std::string before = readFile(file);

  // The ".bak" cannot be created: the write fails before touching the file.
  fs::create_directory(file + ".bak");
  // This offset stays in memory although persisting it fails, and the last part of the test relies
  // on that when it expects 20.
  store->updateOffset(QA, 20);
  try {
    store->persistAll({QA});
    ADD_FAILURE() << "persistAll reported success";
  } catch (const MQClientException& e) {
    EXPECT_EQ(messageText(e), "persistAll:open offset store file failed");
  }
  EXPECT_EQ(readFile(file), before);
  // The obstacle has to go, because the next step writes a regular file under the same name.
  fs::remove(file + ".bak");

  // A crash in the middle of writing the ".bak": the file is still the last complete one.
  writeFile(file + ".bak", GOLDEN_V12.substr(0, 30));
  // The torn ".bak" is ignored as long as the real file exists, so loading gives 10 from the last
  // complete write.
  auto afterCrash = newStore();
  afterCrash->load();
  EXPECT_EQ(memory(*afterCrash, QA), 10);

  // The next persist replaces both.
  store->persistAll({QA});
  auto next = newStore();
  next->load();
  EXPECT_EQ(memory(*next, QA), 20);
  EXPECT_FALSE(fs::exists(file + ".bak"));
}

// Without an offsets file, load() turns to the ".bak". A complete one is used and gives 57; one
// cut after 40 characters counts as no file at all and raises nothing, unlike a damaged offsets
// file.
TEST_F(LocalFileOffsetStoreTest, FirstPersistStoppedBeforeItsRenameIsNotLost) {
  auto store = newStore();
  const std::string file = store->getOffsetFile();
  struct Case {
    const char* name;
    std::string bak;
    int64_t expected;
  };
  const Case cases[] = {
      {"flushed .bak, no file yet", GOLDEN_V12, 57},
      {"torn .bak, no file yet: a first start", GOLDEN_V12.substr(0, 40), OFFSET_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous round left. Removing a file that does not exist is no error, so
    // the first round passes too.
    fs::remove(file);
    writeFile(file + ".bak", c.bak);
    // Each round needs an empty table; a reused store would still hold 57 in the second case.
    auto fresh = newStore();
    EXPECT_NO_THROW(fresh->load());
    EXPECT_EQ(memory(*fresh, QA), c.expected);
  }
}

TEST_F(LocalFileOffsetStoreTest, UncreatableDirectoryFailsTheConstructor) {
  // Must come before any store is made in this test, because the first constructor would create
  // the directory and the name would be taken.
  writeFile(home.path() + "/.ostrevia_offsets", "a file where the directory should be");
  try {
    newStore();
    ADD_FAILURE() << "no exception";
  } catch (const MQClientException& e) {
    EXPECT_EQ(messageText(e), "create offset store dir fail: " + home.path() + "/.ostrevia_offsets/" +
                                  UtilAll::getLocalAddress() + "@inst/" + group);
  }
}

TEST_F(LocalFileOffsetStoreTest, WithoutARegisteredConsumerNothingIsWritten) {
  // With an empty file path, adding ".bak" gives a relative name, which would end up in the
  // working directory. That is the stray file looked for at the end.
  const std::string cwdBak = (fs::current_path() / ".bak").string();
  LocalFileOffsetStore store("NoSuchGroup_" + testName(), &factory);
  EXPECT_EQ(store.getOffsetFile(), "");
  // Loading has nothing to read and stays quiet, while persisting below must throw so that the
  // caller learns the offsets were not kept.
  EXPECT_NO_THROW(store.load());
  store.updateOffset(QA, 1);
  EXPECT_THROW(store.persistAll({QA}), MQClientException);
  EXPECT_FALSE(fs::exists(cwdBak));
  EXPECT_FALSE(fs::exists(home.path() + "/.ostrevia_offsets"));
}

// Text that is no JSON, JSON that is no object and members of the wrong type all give the empty
// queue instead of an exception.
TEST_F(LocalFileOffsetStoreTest, KeysThatDoNotParseGiveAnEmptyQueue) {
  for (const char* key : {"not json", "[1,2]", "{\"topic\": 5, \"brokerName\": [], \"queueId\": \"x\"}"}) {
    SCOPED_TRACE(key);
    const MQMessageQueue mq = LocalFileOffsetStore::queueFromKey(key);
    EXPECT_EQ(mq.getTopic(), "");
    EXPECT_EQ(mq.getBrokerName(), "");
    EXPECT_EQ(mq.getQueueId(), 0);
  }
  EXPECT_EQ(LocalFileOffsetStore::queueFromKey(KEY_B), QB);
}

// persistAll() also changes the table, as it stores 0 for a queue without an entry. It therefore
// competes with updateOffset() for the same entries, and this test runs the two against each
// other.
TEST_F(LocalFileOffsetStoreTest, UpdatesDuringPersistsLoseNothing) {
  auto store = newStore();
  std::vector<MQMessageQueue> queues;
  for (int i = 0; i < 4; ++i) queues.push_back(MQMessageQueue("T", "broker-a", i));
  std::atomic<bool> done{false};
  std::thread persister([&] {
    while (!done.load()) store->persistAll(queues);
  });
  std::vector<std::thread> consumers;
  for (int q = 0; q < 4; ++q) {
    // The queue number is captured by value, because the loop variable changes while the threads
    // run. Each thread raises its own queue from 1 to 500.
    consumers.emplace_back([&, q] {
      for (int64_t offset = 1; offset <= 500; ++offset) store->updateOffset(queues[q], offset);
    });
  }
  for (std::thread& t : consumers) t.join();
  // Set after the updating threads have finished, so persisting overlaps with their work for as
  // long as they run.
  done = true;
  persister.join();
  // The background thread may have written its last file before the final updates. This persist
  // runs alone, so the file must now show 500 for each queue.
  store->persistAll(queues);
  auto fresh = newStore();
  fresh->load();
  for (const MQMessageQueue& mq : queues) EXPECT_EQ(memory(*fresh, mq), 500);
}

}  // namespace
}  // namespace ostrevia
