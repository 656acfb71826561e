/*
 * Checks that a message keeps its tags, keys, delay level and wait flag as text in one property
 * map, and that the typed getters read that map back with defined defaults. Most cases therefore
 * set a raw property and call a getter, or call a setter and look at the map. Further tests cover
 * copying, the bit operations on system flags, and the conversion of socket addresses to dotted
 * text in MQMessageExt.
 */
#include "MQMessage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MQMessageExt.h"
#include "message/MessageSysFlag.h"

namespace ostrevia {
namespace {

using Properties = std::map<std::string, std::string>;

TEST(MQMessageTest, ConstructorsStoreOnlyNonEmptyTagsAndKeysAndAlwaysWait) {
  MQMessage plain("T", "body");
  EXPECT_EQ((Properties{{"WAIT", "true"}}), plain.getProperties());
  EXPECT_EQ("", plain.getTags());
  EXPECT_EQ("", plain.getKeys());
  EXPECT_EQ(0, plain.getFlag());

  MQMessage emptyTagsKeys("T", "", "", "body");
  // The one entry is WAIT; empty tags and keys given to a constructor leave no entry of their own.
  EXPECT_EQ(1u, emptyTagsKeys.getProperties().size());

  MQMessage full("T", "tg", "k1 k2", 9, "body", false);
  EXPECT_EQ((Properties{{"KEYS", "k1 k2"}, {"TAGS", "tg"}, {"WAIT", "false"}}),
            full.getProperties());
  EXPECT_EQ(9, full.getFlag());
  EXPECT_EQ("body", full.getBody());

  MQMessage def;
  EXPECT_EQ("", def.getTopic());
  EXPECT_TRUE(def.isWaitStoreMsgOK());

  // Called directly, an empty tag is stored.
  def.setTags("");
  // WAIT from the default constructor plus the empty TAGS entry make two.
  EXPECT_EQ(2u, def.getProperties().size());
}

TEST(MQMessageTest, PointerSettersTakeExactlyLengthBytes) {
  const char raw[] = {'a', '\0', 'b', 'c'};
  MQMessage msg;
  msg.setBody(raw, 3);
  // The expected string needs its explicit length 3, because a plain literal would end at the
  // embedded zero byte. The fourth byte, c, must not be copied.
  EXPECT_EQ(std::string("a\0b", 3), msg.getBody());
  msg.setTopic("TopicXYZ", 5);
  EXPECT_EQ("Topic", msg.getTopic());
  // A null pointer clears the body even though the length says 4, so the length must not be
  // trusted before the pointer is checked.
  msg.setBody(nullptr, 4);
  EXPECT_EQ("", msg.getBody());
}

TEST(MQMessageTest, SetKeysJoinsListWithSingleSpaces) {
  MQMessage msg("T", "b");
  msg.setKeys(std::vector<std::string>{"a", "b", "c"});
  EXPECT_EQ("a b c", msg.getKeys());
  // An empty list leaves the earlier keys in place; it is not a way to clear them.
  msg.setKeys(std::vector<std::string>{});
  EXPECT_EQ("a b c", msg.getKeys());
}

TEST(MQMessageTest, DelayTimeLevel) {
  struct Case {
    const char* stored;  // nullptr: property absent
    int expected;
  };
  // Leading digits count and the rest is ignored, so "12abc" gives 12, while text without a
  // leading number gives 0, the same as an absent property. Negative levels pass through
  // unchanged.
  const std::vector<Case> cases = {
      {nullptr, 0}, {"", 0}, {"3", 3}, {"12abc", 12}, {"abc", 0}, {"-2", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    MQMessage msg;
    if (c.stored) {
      msg.setProperty("DELAY", c.stored);
    }
    EXPECT_EQ(c.expected, msg.getDelayTimeLevel());
  }
  MQMessage msg;
  msg.setDelayTimeLevel(3);
  EXPECT_EQ("3", msg.getProperty("DELAY"));
}

TEST(MQMessageTest, WaitStoreMsgOKIsTrueOnlyForExactTrueOrMissing) {
  struct Case {
    const char* stored;
    bool expected;
  };
  const std::vector<Case> cases = {
      {nullptr, true}, {"", true},     {"true", true}, {"false", false},
      {"TRUE", false}, {"1", false},   {"yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(absent)");
    MQMessage msg;
    Properties props;
    if (c.stored) {
      props["WAIT"] = c.stored;
    }
    // Replacing the whole map also drops the WAIT entry put there by the constructor, so the
    // nullptr case really tests a missing property.
    msg.setProperties(props);
    EXPECT_EQ(c.expected, msg.isWaitStoreMsgOK());
  }
}

TEST(MQMessageTest, CopiesAreDeepAndSelfAssignmentKeepsData) {
  MQMessage a("T", "tg", "k", 4, "body", true);
  MQMessage b(a);
  b.setProperty("X", "1");
  b.setBody("other");
  EXPECT_EQ("", a.getProperty("X"));
  EXPECT_EQ("body", a.getBody());

  MQMessage& alias = a;
  // Here source and target are the same object, so an assignment that cleared the target before
  // copying would lose the data.
  a = alias;
  EXPECT_EQ("body", a.getBody());
  EXPECT_EQ("tg", a.getTags());

  // The argument may refer to the message's own map, so the setter must cope with being handed
  // what it is about to overwrite. KEYS, TAGS and WAIT remain.
  a.setProperties(a.getProperties());
  EXPECT_EQ(3u, a.getProperties().size());
}

TEST(MQMessageTest, PropertyKeyTexts) {
  EXPECT_EQ("UNIQ_KEY", MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX);
  EXPECT_EQ("REAL_QID", MQMessage::PROPERTY_REAL_QUEUE_ID);
  EXPECT_EQ("TRAN_MSG", MQMessage::PROPERTY_TRANSACTION_PREPARED);
  EXPECT_EQ("TRACE_ON", MQMessage::PROPERTY_TRACE_SWITCH);
  EXPECT_EQ("CONSUME_START_TIME", MQMessage::PROPERTY_CONSUME_START_TIMESTAMP);
  EXPECT_EQ(" ", MQMessage::KEY_SEPARATOR);
}

TEST(MQMessageTest, SysFlagOperations) {
  // 13 is 8+4+1. The 8 and 4 are transaction bits and are cleared, then the new value 4 is put in,
  // giving 4+1 = 5; the low bit is untouched.
  EXPECT_EQ(5, MessageSysFlag::resetTransactionValue(13, 4));
  EXPECT_EQ(4, MessageSysFlag::getTransactionValue(5));
  // The two inputs differ just in the bit of value 2: 3 has it and gives 1, while 1 lacks it and
  // gives 0.
  EXPECT_EQ(1, MQMessageExt::parseTopicFilterType(3));
  EXPECT_EQ(0, MQMessageExt::parseTopicFilterType(1));
}

TEST(MQMessageExtTest, DefaultsAndHostTexts) {
  MQMessageExt ext;
  // A new message starts at 3 reconsume times, not 0, and the long constructor below gives the
  // same value.
  EXPECT_EQ(3, ext.getReconsumeTimes());
  EXPECT_EQ(0, ext.getQueueOffset());
  EXPECT_EQ(0, ext.getQueueId());
  EXPECT_EQ("0.0.0.0", ext.getStoreHostString());

  sockaddr born{};
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&born);
  in->sin_family = AF_INET;
  in->sin_port = htons(1234);
  in->sin_addr.s_addr = htonl(0x7F000001);
  // The store host differs from the born host in its address alone, so swapped constructor
  // arguments would show up in the host texts.
  sockaddr store = born;
  reinterpret_cast<sockaddr_in*>(&store)->sin_addr.s_addr = htonl(0x0A000001);
  MQMessageExt full(5, 100, born, 200, store, "ID");
  EXPECT_EQ(5, full.getQueueId());
  EXPECT_EQ(100, full.getBornTimestamp());
  EXPECT_EQ(200, full.getStoreTimestamp());
  EXPECT_EQ("ID", full.getMsgId());
  EXPECT_EQ(3, full.getReconsumeTimes());
  EXPECT_EQ("127.0.0.1", full.getBornHostString());
  EXPECT_EQ("10.0.0.1", full.getStoreHostString());

  MQMessageExt copy(full);
  EXPECT_EQ("10.0.0.1", copy.getStoreHostString());
  EXPECT_EQ("ID", copy.getMsgId());
}

}  // namespace
}  // namespace ostrevia
