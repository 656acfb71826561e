/*
 * Exercises the UtilAll helpers for text, numbers, addresses, time, files and zlib compression.
 * Many tests walk a table of inputs and expected results, with SCOPED_TRACE naming the row that
 * failed. Outputs often start from a preset value, so that an output left untouched can be told
 * from one set to zero or empty. Tests that need files or a changed HOME create a TempHome, which
 * puts the environment back afterwards.
 */
#include "common/UtilAll.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/iostreams/filter/zlib.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "TempHome.h"

namespace ostrevia {
namespace {

using Pieces = std::vector<std::string>;

TEST(UtilAllTest, SplitOnACharacter) {
  struct Case {
    std::string text;
    Pieces expected;
  };
  // Empty pieces are dropped, so ",a,,b," gives two and ",,," gives none. Spaces are kept as part
  // of a piece.
  const std::vector<Case> cases = {
      {",a,,b,", {"a", "b"}}, {"a,b", {"a", "b"}}, {"abc", {"abc"}},
      {",,,", {}},            {"", {}},            {" a , b ", {" a ", " b "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Pieces out;
    EXPECT_EQ((int)c.expected.size(), UtilAll::Split(out, c.text, ','));
    EXPECT_EQ(c.expected, out);
  }

  Pieces out = {"kept"};
  // The result is the size of the whole vector after appending, 1 + 2 = 3, not the number of
  // pieces added.
  EXPECT_EQ(3, UtilAll::Split(out, "a,b", ','));
  EXPECT_EQ((Pieces{"kept", "a", "b"}), out);
  EXPECT_EQ(0, UtilAll::Split(out, "", ','));  // empty text reports 0, touching nothing
  EXPECT_EQ(3u, out.size());
}

TEST(UtilAllTest, SplitOnAString) {
  struct Case {
    std::string text;
    std::string separator;
    Pieces expected;
  };
  // Only the full separator divides the text, so "a|b" stays in one piece. Empty pieces are
  // dropped here as well.
  const std::vector<Case> cases = {
      {"a||b", "||", {"a", "b"}},
      {"||a||||b||", "||", {"a", "b"}},
      {"|a||b", "||", {"a", "b"}},  // leading characters of the separator are skipped
      {"a|b", "||", {"a|b"}},
      {"TagA || TagB", "||", {"TagA ", " TagB"}},
      {"k1=v1;;k2=v2", ";;", {"k1=v1", "k2=v2"}},
      {"||", "||", {}},
      {"", "||", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Pieces out;
    EXPECT_EQ((int)c.expected.size(), UtilAll::Split(out, c.text, c.separator));
    EXPECT_EQ(c.expected, out);
  }
}

TEST(UtilAllTest, TrimRemovesOnlySpaces) {
  // Tabs and line breaks are kept, and they also stop the trimming: in "  a b\t  " the spaces
  // after the tab go, but the tab stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b\t  ", "a b\t"}, {"   ", ""}, {"", ""}, {"x", "x"}, {"\tx ", "\tx"}, {" \n ", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string text = c.first;
    UtilAll::Trim(text);
    EXPECT_EQ(c.second, text);
  }
}

TEST(UtilAllTest, IsBlank) {
  // Space, tab, carriage return and line feed count as blank. The vertical tab does not, although
  // isspace() would accept it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true}, {"\t\n", true}, {" \r\n\t", true}, {"x", false}, {" x ", false}, {"\v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, UtilAll::isBlank(c.first));
  }
}

TEST(UtilAllTest, Bytes2String) {
  // 0xFF and 0x80 are negative where char is signed, and each must still print as two digits. The
  // zero byte in the middle does not end the output, because the length decides.
  const char bytes[] = {'\x0A', '\xFF', '\x00', '\x7F', '\x80'};
  EXPECT_EQ("0AFF", UtilAll::bytes2string(bytes, 2));
  EXPECT_EQ("0AFF007F80", UtilAll::bytes2string(bytes, 5));
  // A null pointer gives an empty string even when the length is positive.
  EXPECT_EQ("", UtilAll::bytes2string(nullptr, 5));
  EXPECT_EQ("", UtilAll::bytes2string(bytes, 0));
  EXPECT_EQ("", UtilAll::bytes2string(bytes, -1));
}

TEST(UtilAllTest, ToString) {
  // The limits of both 64-bit types would come out wrong if the value passed through a narrower
  // type or one of the other signedness.
  EXPECT_EQ("-9223372036854775808", UtilAll::to_string(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ("18446744073709551615", UtilAll::to_string(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ("65535", UtilAll::to_string((uint16_t)65535));
  EXPECT_EQ("-7", UtilAll::to_string(-7));
}

TEST(UtilAllTest, StringToInt32) {
  struct Case {
    std::string text;
    bool ok;
    int value;
  };
  // A failure overwrites the output with 0, so only the return value tells it from a parsed zero.
  // Leading space and a plus sign are accepted, but anything after the digits is refused.
  const std::vector<Case> cases = {
      {"-7", true, -7},          {"2147483647", true, 2147483647}, {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},  {"-2147483649", false, 0},        {"99999999999999999999", false, 0},
      {"12x", false, 0},         {"", false, 0},                   {"abc", false, 0},
      {" 42", true, 42},         {"+5", true, 5},                  {"5 ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int out = 123;
    EXPECT_EQ(c.ok, UtilAll::StringToInt32(c.text, out));
    EXPECT_EQ(c.value, out);
  }
}

TEST(UtilAllTest, StringToInt64) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  // Unlike in the 32-bit version, a failure need not leave 0: overflow leaves the nearest limit,
  // and "12x" leaves 12. Callers must check the return value before using the number.
  const std::vector<Case> cases = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, INT64_MAX},  // overflow clamps and fails
      {"-9223372036854775809", false, INT64_MIN},
      {"12x", false, 12},  // the number read is stored all the same
      {"", false, 0},
      {"abc", false, 0},
      {" -3", true, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t out = 123;
    EXPECT_EQ(c.ok, UtilAll::StringToInt64(c.text, out));
    EXPECT_EQ(c.value, out);
  }
}

TEST(UtilAllTest, Str2ll) {
  const std::vector<std::pair<const char*, int64_t>> good = {
      {"0", 0}, {"-5", -5}, {"+7", 7}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, UtilAll::str2ll(c.first));
  }
  // Failure is reported by an exception, as there is no flag to return. A leading space, which
  // StringToInt64 accepts, is refused here.
  for (const char* bad : {"", "12x", " 1", "1 ", "9223372036854775808", "1.5", "abc", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(UtilAll::str2ll(bad), boost::bad_lexical_cast);
  }
  // Null must end in the same exception as bad text, so callers need only one handler.
  EXPECT_THROW(UtilAll::str2ll(nullptr), boost::bad_lexical_cast);
}

TEST(UtilAllTest, SplitURL) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    short port;
  };
  // "localhost" is replaced by 127.0.0.1. The host is stored before the port is judged, so
  // "host:0" fails with the host already written. In "a:1:2" the port is 1 and the rest is
  // ignored. 65535 does not fit a short and becomes 65535 - 65536 = -1.
  const std::vector<Case> cases = {
      {"localhost:80", true, "127.0.0.1", 80},
      {"10.0.0.1:9876", true, "10.0.0.1", 9876},
      {"host:0", false, "host", 0},
      {"host:abc", false, "host", 0},
      {"host:65535", true, "host", -1},  // truncated to 16 bits
      {"a:1:2", true, "a", 1},
      {"host", false, "unset", 7},  // no ":": outputs untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::string host = "unset";
    short port = 7;
    EXPECT_EQ(c.ok, UtilAll::SplitURL(c.address, host, port));
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
  }
}

TEST(UtilAllTest, SplitAddressList) {
  struct Case {
    std::string list;
    std::vector<std::string> usable;
    std::vector<std::string> unusable;
  };
  // Spaces, tabs and line breaks around an item are removed, and blank items vanish without being
  // reported. Other rejected items are returned in list order. The port is checked before it is
  // narrowed: 70000 cut to 16 bits would pass as 4464.
  const std::vector<Case> cases = {
      {"127.0.0.1:9876", {"127.0.0.1:9876"}, {}},
      {" 10.0.0.1:1 ;\t10.0.0.2:2\n", {"10.0.0.1:1", "10.0.0.2:2"}, {}},
      {"a:1;; ;b:2;", {"a:1", "b:2"}, {}},
      {"", {}, {}},
      {" ; ", {}, {}},
      {"not-a-host:abc;127.0.0.1;:9876;ok:5", {"ok:5"}, {"not-a-host:abc", "127.0.0.1", ":9876"}},
      {"localhost:0", {}, {"localhost:0"}},
      // Ports that SplitURL would read as some other port.
      {"h:65535;h:65536;h:70000;h:98x;h:-1;h:1:2", {"h:65535"}, {"h:65536", "h:70000", "h:98x", "h:-1", "h:1:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> usable;
    std::vector<std::string> unusable;
    UtilAll::SplitAddressList(c.list, usable, &unusable);
    EXPECT_EQ(c.usable, usable);
    EXPECT_EQ(c.unusable, unusable);
  }
}

TEST(UtilAllTest, RetryTopics) {
  // The complete prefix must stand at the very start; the prefix alone, with no group after it, is
  // enough.
  EXPECT_TRUE(UtilAll::startsWith_retry("%RETRY%g"));
  EXPECT_TRUE(UtilAll::startsWith_retry("%RETRY%"));
  EXPECT_FALSE(UtilAll::startsWith_retry("x%RETRY%"));
  EXPECT_FALSE(UtilAll::startsWith_retry("%RETRY"));
  EXPECT_EQ("%RETRY%group1", UtilAll::getRetryTopic("group1"));
}

TEST(UtilAllTest, ClockIsTheUnixEpochInMillis) {
  // time() reads a coarse clock that may lag the precise one by a tick: compare with the
  // precise wall clock instead.
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // Both readings are taken between two samples of the same wall clock, so no tolerance is needed
  // as long as the clock is not set back in between. The seconds are compared after dropping the
  // milliseconds.
  const int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t millis = UtilAll::currentTimeMillis();
  const int64_t seconds = UtilAll::currentTimeSeconds();
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
  EXPECT_GE(seconds, before / 1000);
  EXPECT_LE(seconds, after / 1000);
}

TEST(UtilAllTest, HomeDirectoryFromEnvironmentThenPasswordDatabase) {
  TempHome home;
  EXPECT_EQ(home.path(), UtilAll::getHomeDirectory());

  ::unsetenv("HOME");  // TempHome restores it
  // getpwuid returns null for a user without a database entry, which can happen in containers; an
  // empty result is expected then.
  struct passwd* pw = ::getpwuid(::getuid());
  const std::string expected = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
  EXPECT_EQ(expected, UtilAll::getHomeDirectory());
}

TEST(UtilAllTest, ProcessNameIsTheExecutableFileName) {
  // Holds only while the test executable has this name, so renaming the build target means
  // changing this line.
  EXPECT_EQ("unit_common_UtilAllTest", UtilAll::getProcessName());
}

TEST(UtilAllTest, LocalAddressIsCachedAndSafeOnConcurrentFirstUse) {
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = UtilAll::getLocalAddress(); });
  }
  // All threads must have finished before the results are read, or the reads would race with the
  // writes.
  for (auto& t : threads) t.join();
  ASSERT_FALSE(seen[0].empty());
  for (const std::string& s : seen) EXPECT_EQ(seen[0], s);
  boost::system::error_code ec;
  // An IPv6 address may end in a scope such as "%eth0", which is cut off before parsing. Without a
  // '%', find returns npos and substr keeps the whole text.
  boost::asio::ip::make_address(seen[0].substr(0, seen[0].find('%')), ec);
  EXPECT_FALSE(ec) << seen[0];

  char name[256] = {};
  // Passing one byte less keeps the last zero in place, since a truncated name need not be
  // terminated.
  ASSERT_EQ(0, ::gethostname(name, sizeof(name) - 1));
  EXPECT_EQ(name, UtilAll::getLocalHostName());
}

TEST(UtilAllTest, ReplaceFile) {
  TempHome home;
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before it is moved.
  std::ofstream(home.file("from")) << "new";
  std::ofstream(home.file("to")) << "old";
  EXPECT_TRUE(UtilAll::ReplaceFile(home.file("from"), home.file("to")));
  std::stringstream content;
  content << std::ifstream(home.file("to")).rdbuf();
  EXPECT_EQ("new", content.str());
  // The source must be gone, which tells a move from a copy.
  EXPECT_FALSE(std::ifstream(home.file("from")).good());
  EXPECT_FALSE(UtilAll::ReplaceFile(home.file("missing"), home.file("to")));
}

// The text repeats every 97 items, which gives the compressor long matches, and the binary tail
// shows that zero and high bytes survive.
std::string sampleBody() {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "order-" + std::to_string(i % 97) + ";";
  body.push_back('\0');
  // The length 3 is needed because the literal contains a zero byte.
  body += std::string("\xff\x00\x01", 3);
  return body;
}

TEST(UtilAllTest, DeflateInflateRoundTripAtEveryLevel) {
  const std::string body = sampleBody();
  for (int level = 1; level <= 9; ++level) {
    SCOPED_TRACE(level);
    std::string compressed = "prefix";
    ASSERT_TRUE(UtilAll::deflate(body, compressed, level));
    ASSERT_EQ(0u, compressed.find("prefix"));  // appends
    // Skips the 6 characters of "prefix" to leave only the zlib stream.
    const std::string stream = compressed.substr(6);
    // A zlib stream has 2 header bytes and a 4-byte check sum, so it cannot be shorter than 6.
    ASSERT_GE(stream.size(), 6u);
    EXPECT_LT(stream.size(), body.size());
    // zlib header: method 8 with a 32 KiB window, and a check sum over the two bytes.
    EXPECT_EQ(0x78, (unsigned char)stream[0]);
    // For example, the header 78 9C is 30876, which is 31 * 996.
    EXPECT_EQ(0, (((unsigned char)stream[0] << 8) | (unsigned char)stream[1]) % 31);

    // inflate appends too, so the existing "x" has to stay in front.
    std::string restored = "x";
    ASSERT_TRUE(UtilAll::inflate(stream, restored));
    EXPECT_EQ("x" + body, restored);
  }

  // Compressing nothing still yields a stream with header and check sum, and that stream inflates
  // back to nothing.
  std::string empty;
  ASSERT_TRUE(UtilAll::deflate("", empty, 6));
  std::string restored;
  ASSERT_TRUE(UtilAll::inflate(empty, restored));
  EXPECT_EQ("", restored);
}

TEST(UtilAllTest, InflateHandWrittenStoredBlock) {
  // 78 01 (zlib header), one final stored block of 3 bytes, then adler32("abc").
  const std::string stream("\x78\x01\x01\x03\x00\xFC\xFF" "abc" "\x02\x4D\x01\x27", 14);
  // The block length is stored low byte first as 03 00, followed by its complement FC FF. The
  // literal is split before "abc" because those letters are hex digits and would extend the \xFF
  // escape. The explicit 14 counts 2 + 5 + 3 + 4 bytes and keeps the embedded zero.
  std::string out;
  ASSERT_TRUE(UtilAll::inflate(stream, out));
  EXPECT_EQ("abc", out);
}

TEST(UtilAllTest, InflateOfBadInputThrows) {
  std::string compressed;
  UtilAll::deflate(sampleBody(), compressed, 6);
  // The same stored block as above with the last check sum byte raised from 27 to 28, so the data
  // decodes and only the final check fails.
  std::string wrongChecksum("\x78\x01\x01\x03\x00\xFC\xFF" "abc" "\x02\x4D\x01\x28", 14);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"garbage", "this is not a zlib stream"},
      {"truncated", compressed.substr(0, compressed.size() / 2)},
      {"bad checksum", wrongChecksum},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string out = "untouched";
    EXPECT_THROW(UtilAll::inflate(c.second, out), boost::iostreams::zlib_error);
    // Truncated input and a bad check sum fail after some data has been decoded, yet none of it
    // may reach the output.
    EXPECT_EQ("untouched", out);
  }
}

TEST(UtilAllTest, InflateStopsAtItsOutputBound) {
  // A few hundred compressed bytes that would inflate far past any message a broker stores.
  std::string bomb;
  // One byte over the limit is enough to trigger the refusal, and equal bytes compress extremely
  // well.
  ASSERT_TRUE(UtilAll::deflate(std::string(UtilAll::MAX_INFLATED_SIZE + 1, '\0'), bomb, 9));
  ASSERT_LT(bomb.size(), 100u * 1024);
  std::string out = "untouched";
  // The exception type differs from that for corrupt data, so callers can tell the two apart.
  EXPECT_THROW(UtilAll::inflate(bomb, out), std::length_error);
  EXPECT_EQ("untouched", out);

  // A caller-supplied bound holds to the byte.
  std::string small;
  ASSERT_TRUE(UtilAll::deflate(std::string(10000, 'z'), small, 6));
  // The bound is inclusive: 10000 bytes pass with 10000 and fail with 9999. Zero allows no output
  // at all and does not mean unlimited.
  const std::vector<std::pair<size_t, bool>> cases = {{0, false}, {4096, false}, {9999, false}, {10000, true}, {20000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string restored;
    if (c.second) {
      ASSERT_TRUE(UtilAll::inflate(small, restored, c.first));
      EXPECT_EQ(std::string(10000, 'z'), restored);
    } else {
      EXPECT_THROW(UtilAll::inflate(small, restored, c.first), std::length_error);
      EXPECT_EQ("", restored);
    }
  }
}

TEST(UtilAllTest, HeaderConstants) {
  EXPECT_EQ("TBW102", DEFAULT_TOPIC);
  EXPECT_EQ("DEFAULT_PRODUCER", DEFAULT_PRODUCER_GROUP);
  EXPECT_EQ("DEFAULT_CONSUMER", DEFAULT_CONSUMER_GROUP);
  // The literals in the RetryTopics test repeat this prefix, so the two have to change together.
  EXPECT_EQ("%RETRY%", RETRY_GROUP_TOPIC_PREFIX);
  EXPECT_EQ("%DLQ%", DLQ_GROUP_TOPIC_PREFIX);
  // These are the same four characters that the isBlank cases above treat as blank.
  EXPECT_EQ(" \t\r\n", WHITESPACE);
  EXPECT_EQ("*", SUB_ALL);
}

}  // namespace
}  // namespace ostrevia
