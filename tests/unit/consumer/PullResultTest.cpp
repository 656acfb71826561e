/*
 * Checks that pull results carry their status, offsets and messages unchanged and share no storage
 * with the objects they were built from. The tests build a result, then alter or clear the source
 * and look at the result again. PullResultExt is held to the same rule for its raw body, and is
 * reached through a base pointer.
 */
#include "PullResult.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "consumer/PullResultExt.h"

namespace ostrevia {
namespace {

MQMessageExt messageWithTopic(const std::string& topic) {
  MQMessageExt msg;
  msg.setTopic(topic);
  return msg;
}

TEST(PullResultTest, DefaultIsNoMatchedMsgNotFound) {
  PullResult result;
  EXPECT_EQ(NO_MATCHED_MSG, result.pullStatus);
  EXPECT_EQ(0, result.nextBeginOffset);
  EXPECT_EQ(0, result.minOffset);
  EXPECT_EQ(0, result.maxOffset);
  EXPECT_TRUE(result.foundMessages.empty());
}

TEST(PullResultTest, ConstructorsFillWhatTheyAreGiven) {
  PullResult statusOnly(OFFSET_ILLEGAL);
  EXPECT_EQ(OFFSET_ILLEGAL, statusOnly.pullStatus);
  EXPECT_EQ(0, statusOnly.nextBeginOffset);
  EXPECT_TRUE(statusOnly.foundMessages.empty());

  // The max offset needs more than 32 bits, so a narrowed field or parameter would show up here.
  PullResult offsets(NO_NEW_MSG, 42, 7, 1LL << 40);
  EXPECT_EQ(NO_NEW_MSG, offsets.pullStatus);
  EXPECT_EQ(42, offsets.nextBeginOffset);
  EXPECT_EQ(7, offsets.minOffset);
  EXPECT_EQ(1LL << 40, offsets.maxOffset);
  EXPECT_TRUE(offsets.foundMessages.empty());

  std::vector<MQMessageExt> msgs{messageWithTopic("A"), messageWithTopic("B")};
  PullResult found(FOUND, 3, 1, 5, msgs);
  // Emptying the source shows that the result keeps its own copies.
  msgs.clear();
  ASSERT_EQ(2u, found.foundMessages.size());
  EXPECT_EQ("A", found.foundMessages[0].getTopic());
  EXPECT_EQ("B", found.foundMessages[1].getTopic());
}

// Pins the numbers as well as the names, so reordering the enum or inserting a value in the middle
// fails here.
TEST(PullResultTest, StatusValuesAreStable) {
  EXPECT_EQ(0, FOUND);
  EXPECT_EQ(1, NO_NEW_MSG);
  EXPECT_EQ(2, NO_MATCHED_MSG);
  EXPECT_EQ(3, OFFSET_ILLEGAL);
  EXPECT_EQ(4, BROKER_TIMEOUT);
}

TEST(PullResultTest, CopyOwnsItsOwnMessages) {
  PullResult original(FOUND, 10, 0, 20, {messageWithTopic("A")});
  PullResult copy(original);
  original.foundMessages[0].setTopic("changed");
  original.foundMessages.push_back(messageWithTopic("B"));

  ASSERT_EQ(1u, copy.foundMessages.size());
  EXPECT_EQ("A", copy.foundMessages[0].getTopic());
  EXPECT_EQ(10, copy.nextBeginOffset);

  // Assignment is a separate path from the copy constructor, so it gets its own check.
  PullResult assigned;
  assigned = copy;
  copy.foundMessages.clear();
  ASSERT_EQ(1u, assigned.foundMessages.size());
  EXPECT_EQ(FOUND, assigned.pullStatus);
}

TEST(PullResultExtTest, KeepsAdviceAndACopyOfTheBody) {
  // The data begins with a zero byte, so the length is passed explicitly; without it the string
  // would end up empty.
  const std::string bytes("\x00\x01raw\xff", 6);
  MemoryBlock body(bytes.data(), bytes.size());
  // Receivers delete through the base; ASan reports it if the body leaks.
  std::unique_ptr<PullResult> base(new PullResultExt(FOUND, 11, 2, 30, 1, body));
  // Releases the caller's block before the checks, so a body that merely pointed into it would not
  // pass.
  body.reset();

  auto* ext = dynamic_cast<PullResultExt*>(base.get());
  ASSERT_NE(nullptr, ext);
  EXPECT_EQ(FOUND, ext->pullStatus);
  EXPECT_EQ(11, ext->nextBeginOffset);
  EXPECT_EQ(2, ext->minOffset);
  EXPECT_EQ(30, ext->maxOffset);
  EXPECT_EQ(1, ext->suggestWhichBrokerId);
  ASSERT_EQ(6, ext->rawBody.getSize());
  EXPECT_EQ(bytes, std::string(ext->rawBody.getData(), ext->rawBody.getSize()));
  EXPECT_TRUE(ext->foundMessages.empty());
}

TEST(PullResultExtTest, WithoutBodyTheRawBodyIsEmpty) {
  PullResultExt ext(NO_NEW_MSG, 5, 0, 5, 0);
  EXPECT_EQ(0, ext.rawBody.getSize());
  EXPECT_EQ(0, ext.suggestWhichBrokerId);
}

}  // namespace
}  // namespace ostrevia
