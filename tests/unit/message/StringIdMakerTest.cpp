/*
 * Takes generated ids apart and checks each field against its source. An id is 16 bytes written as
 * 32 upper-case hex digits: bytes 0 to 3 hold the address, 4 and 5 the high half of the process
 * id, 6 to 9 a further per-maker value, 10 to 13 a time in milliseconds, and 14 and 15 a counter.
 * The first ten bytes stay fixed for one maker, while time and counter together keep its ids
 * apart. The helpers convert between hex text and little-endian numbers.
 */
#include "message/StringIdMaker.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ostrevia {
namespace {

// Lower-case digits and other lengths are rejected. Tests assert this first where the later checks
// cut the id at fixed positions.
bool isUpperHex(const std::string& id) {
  if (id.size() != 32) {
    return false;
  }
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The byte at digits 2i, 2i+1.
unsigned byteAt(const std::string& id, int i) {
  return static_cast<unsigned>(std::stoul(id.substr(2 * i, 2), nullptr, 16));
}

// Walks from the last byte to the first, so the byte at first ends up lowest: the digits "3412"
// read with count 2 give 0x1234.
uint64_t littleEndianAt(const std::string& id, int first, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | byteAt(id, first + i);
  }
  return value;
}

// The inverse of littleEndianAt: 0x1234 with count 2 gives "3412". The buffer holds two digits and
// the terminator.
std::string hexLittleEndian(uint64_t value, int count) {
  std::string text;
  char buf[3];
  for (int i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
    text += buf;
  }
  return text;
}

TEST(StringIdMakerTest, ProcessPrefixHoldsAddressAndProcessIdBits) {
  StringIdMaker maker;
  std::string id = maker.get_unique_id();
  ASSERT_TRUE(isUpperHex(id)) << id;
  // Address last octet first, then bits 16..31 of the pid low byte first.
  EXPECT_EQ(hexLittleEndian(StringIdMaker::get_ip(), 4), id.substr(0, 8));
  // The shift keeps just the upper half of the pid: pid 70000 gives 1, written as "0100", and a
  // pid below 65536 gives "0000".
  EXPECT_EQ(hexLittleEndian(static_cast<uint32_t>(getpid()) >> 16, 2), id.substr(8, 4));
  EXPECT_LT(littleEndianAt(id, 6, 4), 65535u);

  // Every id of the process carries the instance's prefix.
  std::string process = StringIdMaker::get_mutable_instance().get_unique_id();
  std::string again = StringIdMaker::get_mutable_instance().get_unique_id();
  EXPECT_EQ(process.substr(0, 20), again.substr(0, 20));
  // Two makers in one process are compared over 12 digits, address and pid, and not over the 20
  // that a single maker repeats.
  EXPECT_EQ(id.substr(0, 12), process.substr(0, 12));
}

TEST(StringIdMakerTest, CounterRunsOneToTwoFiftyFiveThenZero) {
  StringIdMaker maker;
  std::vector<std::string> ids;
  // One more than 256 ids, so the last one shows the counter starting its next cycle.
  for (int i = 0; i < 257; ++i) {
    ids.push_back(maker.get_unique_id());
  }
  for (int i = 0; i < 257; ++i) {
    SCOPED_TRACE(i);
    // The counter moves before it is written: index 0 holds 1, index 254 holds 255, index 255
    // holds 0 and index 256 holds 1 again. The byte after it stays 0.
    EXPECT_EQ(static_cast<unsigned>((i + 1) & 0xFF), byteAt(ids[i], 14));
    EXPECT_EQ("00", ids[i].substr(30, 2));
  }
  EXPECT_NE(ids[0].substr(28), ids[1].substr(28));
  // The 256th id after the counter's 0 repeats it.
  EXPECT_EQ(ids[0].substr(28), ids[256].substr(28));
  EXPECT_EQ(ids[0].substr(0, 20), ids[256].substr(0, 20));
}

TEST(StringIdMakerTest, TimeFieldIsMillisecondsSinceMonthBase) {
  struct timeval before;
  gettimeofday(&before, nullptr);
  StringIdMaker maker;
  std::string id = maker.get_unique_id();
  struct timeval after;
  gettimeofday(&after, nullptr);

  // Midnight at the start of day 0 of this month, i.e. the previous month's last day.
  time_t now = before.tv_sec;
  struct tm local;
  localtime_r(&now, &local);
  struct tm base;
  std::memset(&base, 0, sizeof(base));
  base.tm_year = local.tm_year;
  base.tm_mon = local.tm_mon;
  base.tm_mday = 0;
  // Lets mktime work out whether daylight saving applied on that date; a fixed value could shift
  // the base by an hour.
  base.tm_isdst = -1;
  int64_t baseMs = static_cast<int64_t>(mktime(&base)) * 1000;
  int64_t beforeMs = static_cast<int64_t>(before.tv_sec) * 1000 + before.tv_usec / 1000;
  int64_t afterMs = static_cast<int64_t>(after.tv_sec) * 1000 + after.tv_usec / 1000;

  // One second into the first of a month the field is normally 86401000, a full day more than the
  // time since that midnight. Late in a long month it passes the signed 32-bit limit, so the
  // comparison is done in 64 bits.
  int64_t field = static_cast<int64_t>(littleEndianAt(id, 10, 4));
  EXPECT_GE(field, beforeMs - baseMs);
  EXPECT_LE(field, afterMs - baseMs);
}

TEST(StringIdMakerTest, ConcurrentThreadsGetDistinctWellFormedIds) {
  StringIdMaker maker;
  const int threads = 8;
  const int perThread = 4000;
  // The outer vector has its full size before the threads start, and each thread appends to its
  // own inner vector, so the maker is the one object they contend for.
  std::vector<std::vector<std::string>> made(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&maker, &made, t] {
      for (int i = 0; i < perThread; ++i) {
        made[t].push_back(maker.get_unique_id());
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  std::set<std::string> all;
  const std::string prefix = made[0][0].substr(0, 20);
  for (const auto& list : made) {
    for (const auto& id : list) {
      ASSERT_TRUE(isUpperHex(id)) << id;
      ASSERT_EQ(prefix, id.substr(0, 20));
      all.insert(id);
    }
  }
  // Far more than 256 ids per millisecond: distinct only because the time field moves on.
  EXPECT_EQ(static_cast<size_t>(threads * perThread), all.size());
}

TEST(StringIdMakerTest, HexdumpWritesUpperCaseDigitsAndTerminator) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7B};
  // Four bytes need eight digits plus the terminator. The x filling makes a missing terminator
  // visible.
  char text[9];
  std::memset(text, 'x', sizeof(text));
  StringIdMaker::hexdump(bytes, text, 4);
  EXPECT_STREQ("0AFF007B", text);
}

}  // namespace
}  // namespace ostrevia
