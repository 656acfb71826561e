/*
 * Checks the text, code, type and location that the client's exceptions carry, and that these
 * survive copying, nesting and throwing. Most tests build an exception by hand and read it back
 * through what() and the getters. The last two cover how a throw site is recorded:
 * THROW_MQEXCEPTION must store a shortened path and its own line, and sourcePathOf does such
 * shortening for a table of paths.
 */
#include "MQClientException.h"

#include <gtest/gtest.h>

namespace ostrevia {
namespace {

TEST(MQClientExceptionTest, WhatCarriesMessageCodeFileAndLine) {
  MQClientException e("x", -1, "src/a", 7);
  EXPECT_STREQ("msg: x,error:-1,in file <src/a> line:7", e.what());
  EXPECT_STREQ("MQClientException", e.GetType());
  EXPECT_EQ(-1, e.GetError());
}

TEST(MQClientExceptionTest, BrokerExceptionKeepsThePeerCode) {
  MQBrokerException e("topic not exist", 17, "src/MQClientAPIImpl", 99);
  EXPECT_STREQ("msg: topic not exist,error:17,in file <src/MQClientAPIImpl> line:99", e.what());
  EXPECT_STREQ("MQBrokerException", e.GetType());
}

TEST(MQClientExceptionTest, WithoutTypeTextTheTypeIsEmpty) {
  // The base class is built without a type text here, and what() has the same layout as in the
  // derived classes.
  MQException e("y", 3, "src/b", 1);
  EXPECT_STREQ("", e.GetType());
  EXPECT_STREQ("msg: y,error:3,in file <src/b> line:1", e.what());
}

TEST(MQClientExceptionTest, CopyKeepsEveryField) {
  MQClientException original("z", 5, "src/c", 11);
  MQClientException copy(original);
  EXPECT_STREQ(original.what(), copy.what());
  EXPECT_STREQ("MQClientException", copy.GetType());
  EXPECT_EQ(11, copy.GetLine());
}

// A cause keeps its text, code and type through the copies a throw makes.
TEST(MQClientExceptionTest, CauseSurvivesThrowAndCatch) {
  try {
    MQClientException outer("No route info of this topic, T", -1, "src/p", 2);
    // The cause is a temporary that dies at the end of this statement, so outer has to hold its
    // own copy for the handler to read.
    outer.SetCause(MQBrokerException("signature mismatch", 1, "src/q", 3));
    throw outer;
  } catch (const MQException& e) {
    ASSERT_NE(nullptr, e.GetCause());
    EXPECT_STREQ("msg: signature mismatch,error:1,in file <src/q> line:3", e.GetCause()->what());
    EXPECT_EQ(1, e.GetCause()->GetError());
    EXPECT_STREQ("MQBrokerException", e.GetCause()->GetType());
    EXPECT_EQ(nullptr, e.GetCause()->GetCause());
  }
  // Without SetCause the cause is null, so code that walks a chain of causes can stop there.
  EXPECT_EQ(nullptr, MQClientException("x", -1, "src/a", 1).GetCause());
}

// The throw macro records the site as a root-relative path without extension.
TEST(MQClientExceptionTest, ThrowMacroRecordsRelativePathAndLine) {
  int line = 0;
  try {
    // The macro must stay on the line directly after this one, because the expected number is
    // computed as the current line plus one.
    line = __LINE__ + 1;
    THROW_MQEXCEPTION(MQClientException, "boom", -1);
  } catch (const MQClientException& e) {
    EXPECT_STREQ("tests/unit/common/MQClientExceptionTest", e.GetFile());
    EXPECT_EQ(line, e.GetLine());
    EXPECT_EQ("msg: boom,error:-1,in file <tests/unit/common/MQClientExceptionTest> line:" +
                  std::to_string(line),
              std::string(e.what()));
  }
}

TEST(MQClientExceptionTest, SourcePathOfTrimsAbsolutePathsAndExtensions) {
  // An absolute path is cut so that it starts at its src or binding directory. The extension is
  // looked for in the last component only, so the dot in "src/v1.2/File" stays.
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"src/consumer/OffsetStore.cpp", "src/consumer/OffsetStore"},
      {"/home/u/project/src/consumer/OffsetStore.cpp", "src/consumer/OffsetStore"},
      {"/a/binding/Producer.cpp", "binding/Producer"},
      {"src/a", "src/a"},
      {"src/v1.2/File", "src/v1.2/File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.expected, sourcePathOf(c.input));
  }
}

}  // namespace
}  // namespace ostrevia
