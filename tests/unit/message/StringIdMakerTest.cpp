#include "message/StringIdMaker.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Sets TZ for the scope of a test and puts the earlier setting back: the time bases are local
// midnights, so the expected values below hold in the zone they name.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    if (m_had) m_old = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (m_had) {
      setenv("TZ", m_old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool m_had;
  std::string m_old;
};

TEST(StringIdMakerTest, TimeBasesAreDayZeroOfTheMonthAndTheStartOfTheNext) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t now;
    int64_t base;
    int64_t next;
  } cases[] = {
      // 2026-06-15T12:34:56.789Z: base 2026-05-31T00:00Z, next 2026-07-01T00:00Z.
      {"mid-month", "UTC0", 1781526896789, 1780185600000, 1782864000000},
      // 2026-06-30T18:00Z: the last day keeps the month's base; next is still ahead.
      {"last day of June", "UTC0", 1782842400000, 1780185600000, 1782864000000},
      // 2026-12-31T23:59:59.999Z: base 2026-11-30, next 2027-01-01.
      {"last day of December", "UTC0", 1798761599999, 1795996800000, 1798761600000},
      // 2027-01-01T00:00Z: the new month's base is the old month's last day.
      {"first moment of January", "UTC0", 1798761600000, 1798675200000, 1801440000000},
      // 2028-02-29T10:00Z (leap year): base 2028-01-31, next 2028-03-01.
      {"last day of a leap February", "UTC0", 1835431200000, 1832889600000, 1835481600000},
      // 2027-02-28T10:00Z: base 2027-01-31, next 2027-03-01.
      {"last day of a common February", "UTC0", 1803808800000, 1801353600000, 1803859200000},
      // 2028-03-15T08:00Z: base 2028-02-29 (day 0 of March in a leap year), next 2028-04-01.
      {"March after a leap February", "UTC0", 1836720000000, 1835395200000, 1838160000000},
      // 2026-12-31T20:00Z is 2027-01-01T05:00 in UTC+9: the local date decides.
      {"local date a day ahead of UTC", "JST-9", 1798747200000, 1798642800000, 1801407600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone zone(c.tz);
    int64_t base = 0;
    int64_t next = 0;
    StringIdMaker::timeBasesAt(c.now, base, next);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(next, c.next);
    EXPECT_LE(base, c.now);
    EXPECT_GT(next, c.now) << "the next base must lie ahead, or every id recomputes both";
    EXPECT_LT(next - base, int64_t(1) << 32) << "the time field fits its 32 bits";
  }
}

TEST(StringIdMakerTest, TimeFieldAcrossTheEndOfAMonth) {
  ScopedTimeZone zone("UTC0");
  std::atomic<int64_t> clock(1798718400000);  // 2026-12-31T12:00Z
  StringIdMaker maker([&clock]() { return clock.load(); });
  struct Step {
    const char* name;
    int64_t now;
    int64_t field;
  } steps[] = {
      // Base 2026-11-30T00:00Z all through December's last day.
      {"last day of December", 1798718400000, 1798718400000 - 1795996800000},
      {"its last millisecond", 1798761599999, 1798761599999 - 1795996800000},
      // Base 2026-12-31T00:00Z from January's first moment on.
      {"first moment of January", 1798761600000, 86400000},
      {"a day later", 1798761600000 + 86400000, 2 * 86400000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock = step.now;
    const std::string id = maker.get_unique_id();
    ASSERT_TRUE(isUpperHex(id)) << id;
    EXPECT_EQ(static_cast<int64_t>(littleEndianAt(id, 10, 4)), step.field);
  }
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
