/*
 * Checks how a topic's route is read from a name server's JSON body, and when two routes count as
 * equal. Decode accepts broker ids as bare or quoted keys, sorts queues and brokers by broker
 * name, and gives null when the body is not a readable object. Inside a readable object, odd
 * members turn into empty values instead. The sorted lists matter to later steps: selectBrokerAddr
 * and the index-based changes in the equality test both rely on the order.
 */
#include "protocol/TopicRouteData.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrevia {
namespace {

// Decode returns a raw pointer that the caller has to delete, so it is wrapped at once. The body
// block dies when this helper returns, so the route must own its strings.
std::unique_ptr<TopicRouteData> decode(const std::string& text) {
  MemoryBlock body(text.data(), text.size());
  return std::unique_ptr<TopicRouteData>(TopicRouteData::Decode(&body));
}

// As a name server writes it: broker ids as bare numbers, lists unsorted, extra members.
const char* const ROUTE_BARE_KEYS =
    "{\"brokerDatas\":[{\"brokerAddrs\":{0:\"10.0.0.2:10911\",1:\"10.0.0.3:10911\"},\"brokerName\":\"broker-b\","
    "\"cluster\":\"c1\"},{\"brokerAddrs\":{0:\"10.0.0.1:10911\"},\"brokerName\":\"broker-a\",\"cluster\":\"c1\"}],"
    "\"filterServerTable\":{},\"orderTopicConf\":\"broker-a:2;broker-b:4\",\"queueDatas\":[{\"brokerName\":\"broker-b\","
    "\"perm\":6,\"readQueueNums\":8,\"topicSynFlag\":0,\"writeQueueNums\":8},{\"brokerName\":\"broker-a\",\"perm\":4,"
    "\"readQueueNums\":4,\"topicSynFlag\":0,\"writeQueueNums\":2}]}";

// The same route as above, with quoted ids and without cluster, filterServerTable and
// topicSynFlag. Comparing the two shows that those members play no part in equality.
const char* const ROUTE_QUOTED_KEYS =
    "{\"brokerDatas\":[{\"brokerAddrs\":{\"0\":\"10.0.0.2:10911\",\"1\":\"10.0.0.3:10911\"},\"brokerName\":\"broker-b\"},"
    "{\"brokerAddrs\":{\"0\":\"10.0.0.1:10911\"},\"brokerName\":\"broker-a\"}],"
    "\"orderTopicConf\":\"broker-a:2;broker-b:4\",\"queueDatas\":[{\"brokerName\":\"broker-b\","
    "\"perm\":6,\"readQueueNums\":8,\"writeQueueNums\":8},{\"brokerName\":\"broker-a\",\"perm\":4,"
    "\"readQueueNums\":4,\"writeQueueNums\":2}]}";

TEST(TopicRouteDataTest, DecodesBareNumericBrokerIdsAndSortsByBrokerName) {
  auto route = decode(ROUTE_BARE_KEYS);
  ASSERT_NE(nullptr, route);
  EXPECT_EQ("broker-a:2;broker-b:4", route->getOrderTopicConf());

  const auto& queues = route->getQueueDatas();
  ASSERT_EQ(2u, queues.size());
  // The body lists broker-b first, so finding broker-a at index 0 proves the sort.
  EXPECT_EQ("broker-a", queues[0].brokerName);
  EXPECT_EQ(4, queues[0].readQueueNums);
  EXPECT_EQ(2, queues[0].writeQueueNums);
  EXPECT_EQ(4, queues[0].perm);
  EXPECT_EQ("broker-b", queues[1].brokerName);
  EXPECT_EQ(8, queues[1].readQueueNums);
  EXPECT_EQ(8, queues[1].writeQueueNums);
  EXPECT_EQ(6, queues[1].perm);

  const auto& brokers = route->getBrokerDatas();
  ASSERT_EQ(2u, brokers.size());
  EXPECT_EQ("broker-a", brokers[0].brokerName);
  EXPECT_EQ((std::map<int, std::string>{{0, "10.0.0.1:10911"}}), brokers[0].brokerAddrs);
  EXPECT_EQ("broker-b", brokers[1].brokerName);
  EXPECT_EQ((std::map<int, std::string>{{0, "10.0.0.2:10911"}, {1, "10.0.0.3:10911"}}), brokers[1].brokerAddrs);

  // Broker id 0 marks the master. Both brokers have one, and the result is that of broker-a, the
  // first after sorting.
  EXPECT_EQ("10.0.0.1:10911", route->selectBrokerAddr());
}

TEST(TopicRouteDataTest, QuotedBrokerIdsDecodeTheSame) {
  auto bare = decode(ROUTE_BARE_KEYS);
  auto quoted = decode(ROUTE_QUOTED_KEYS);
  ASSERT_NE(nullptr, bare);
  ASSERT_NE(nullptr, quoted);
  EXPECT_TRUE(*bare == *quoted);
}

TEST(TopicRouteDataTest, BrokerIdKeysThatAreNotIntegersAreIgnored) {
  // A key must be an integer from its first character to its last and must fit an int. So "1.5",
  // "2 " with its blank and 99999999999 are dropped along with "x" and the empty key. The bare
  // keys -1, 10 and 2 stay, and the map orders them as numbers.
  auto route = decode(
      "{\"brokerDatas\":[{\"brokerName\":\"b\",\"brokerAddrs\":{\"x\":\"1:1\",\"\":\"2:2\",\"1.5\":\"3:3\","
      "\"99999999999\":\"4:4\",\"2 \":\"5:5\",-1:\"6:6\",10:\"7:7\",2:\"8:8\"}}]}");
  ASSERT_NE(nullptr, route);
  ASSERT_EQ(1u, route->getBrokerDatas().size());
  EXPECT_EQ((std::map<int, std::string>{{-1, "6:6"}, {2, "8:8"}, {10, "7:7"}}),
            route->getBrokerDatas()[0].brokerAddrs);
  // Without an id 0 the broker offers no master.
  EXPECT_EQ("", route->selectBrokerAddr());
}

TEST(TopicRouteDataTest, LaterNameForTheSameIdWins) {
  // "0" and "00" are different JSON names but the same id. jsoncpp walks members in byte order,
  // "0" first, so the address under "00" overwrites the earlier one.
  auto route = decode("{\"brokerDatas\":[{\"brokerName\":\"b\",\"brokerAddrs\":{\"0\":\"first:1\",\"00\":\"second:2\"}}]}");
  ASSERT_NE(nullptr, route);
  ASSERT_EQ(1u, route->getBrokerDatas().size());
  EXPECT_EQ((std::map<int, std::string>{{0, "second:2"}}), route->getBrokerDatas()[0].brokerAddrs);
}

TEST(TopicRouteDataTest, MissingOrMistypedMembersReadAsEmpty) {
  struct Case {
    const char* name;
    const char* text;
    size_t queues;
    size_t brokers;
  };
  // The two numbers are the expected list sizes. An object in a list counts as an entry even when
  // its fields are unusable, while elements of other types are skipped. Text after the closing
  // brace does not spoil the route.
  const Case cases[] = {
      {"empty object", "{}", 0, 0},
      {"lists of the wrong type", "{\"queueDatas\":5,\"brokerDatas\":\"x\",\"orderTopicConf\":7}", 0, 0},
      {"non-object elements skipped", "{\"queueDatas\":[1,\"x\",null,[]],\"brokerDatas\":[true]}", 0, 0},
      {"mistyped fields", "{\"queueDatas\":[{\"brokerName\":7,\"perm\":\"6\",\"readQueueNums\":[1]}]}", 1, 0},
      {"addresses not an object", "{\"brokerDatas\":[{\"brokerName\":\"b\",\"brokerAddrs\":[\"1:1\"]}]}", 0, 1},
      {"address not a string", "{\"brokerDatas\":[{\"brokerName\":\"b\",\"brokerAddrs\":{\"0\":{}}}]}", 0, 1},
      {"trailing text after the object", "{} trailing", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = decode(c.text);
    ASSERT_NE(nullptr, route);
    EXPECT_EQ("", route->getOrderTopicConf());
    // The sizes are checked first, because the loops below would pass without a single check if a
    // list were wrongly empty.
    ASSERT_EQ(c.queues, route->getQueueDatas().size());
    ASSERT_EQ(c.brokers, route->getBrokerDatas().size());
    for (const auto& q : route->getQueueDatas()) {
      EXPECT_EQ("", q.brokerName);
      EXPECT_EQ(0, q.perm);
      EXPECT_EQ(0, q.readQueueNums);
      EXPECT_EQ(0, q.writeQueueNums);
    }
    for (const auto& b : route->getBrokerDatas()) {
      EXPECT_EQ("b", b.brokerName);
      // Holds both when an unusable address is dropped and when it is kept as an empty string, so
      // this test does not decide between the two.
      for (const auto& addr : b.brokerAddrs) {
        EXPECT_EQ("", addr.second);
      }
    }
  }
}

TEST(TopicRouteDataTest, MalformedBodiesGiveNull) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The array, string, number and null are valid JSON but not an object, so they give null as
  // well. The bare key abc shows that only numeric keys may go unquoted. The last text needs its
  // explicit length of 21 to keep the zero byte inside it, and its object is never closed.
  const std::string cases[] = {
      "",
      "not json",
      "{",
      "{\"queueDatas\":[{\"brokerName\":\"a\"",
      "{\"brokerDatas\":[{\"brokerAddrs\":{0 \"x\"}}]}",
      "{\"brokerDatas\":[{\"brokerAddrs\":{abc:\"x\"}}]}",
      "[{\"brokerName\":\"a\"}]",
      "\"route\"",
      "42",
      "null",
      deep,
      "{\"a\":" + deep + "}",
      std::string("{\"orderTopicConf\":\"\0\"", 21),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(nullptr, decode(text));
  }
  // A null body gives the same result as an unreadable one.
  EXPECT_EQ(nullptr, TopicRouteData::Decode(nullptr));
}

TEST(TopicRouteDataTest, EqualityNoticesEveryFieldThatMatters) {
  auto base = decode(ROUTE_BARE_KEYS);
  ASSERT_NE(nullptr, base);
  // The unchanged copy has to compare equal first; otherwise the inequalities below would prove
  // nothing.
  TopicRouteData same(*base);
  EXPECT_TRUE(same == *base);

  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing and receive the route
    // to change.
    void (*mutate)(TopicRouteData&);
  };
  // The indexes rely on the sorted order: 0 is broker-a and 1 is broker-b. The slave address case
  // therefore changes id 1 of broker-b, and the read queues case turns broker-a's 4 into 5. Each
  // case alters one thing, so a field forgotten in the comparison fails under its own name.
  const Case cases[] = {
      {"slave address", [](TopicRouteData& r) { r.getBrokerDatas()[1].brokerAddrs[1] = "10.0.0.9:10911"; }},
      {"extra slave", [](TopicRouteData& r) { r.getBrokerDatas()[0].brokerAddrs[2] = "10.0.0.9:10911"; }},
      {"broker name", [](TopicRouteData& r) { r.getBrokerDatas()[0].brokerName = "broker-c"; }},
      {"broker count", [](TopicRouteData& r) { r.getBrokerDatas().pop_back(); }},
      {"order conf", [](TopicRouteData& r) { r.setOrderTopicConf(""); }},
      {"queue count", [](TopicRouteData& r) { r.getQueueDatas().pop_back(); }},
      {"queue broker", [](TopicRouteData& r) { r.getQueueDatas()[0].brokerName = "x"; }},
      {"read queues", [](TopicRouteData& r) { r.getQueueDatas()[0].readQueueNums = 5; }},
      {"write queues", [](TopicRouteData& r) { r.getQueueDatas()[1].writeQueueNums = 1; }},
      {"perm", [](TopicRouteData& r) { r.getQueueDatas()[1].perm = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one change from hiding another and leaves base intact.
    TopicRouteData changed(*base);
    c.mutate(changed);
    EXPECT_FALSE(changed == *base);
    // Both operators are checked, so that they cannot drift apart.
    EXPECT_TRUE(changed != *base);
  }
}

}  // namespace
}  // namespace ostrevia
