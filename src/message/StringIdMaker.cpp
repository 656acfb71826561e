#include "message/StringIdMaker.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ostrevia {

namespace {

// Forces the process instance into existence while the library loads, before any producer.
const StringIdMaker& s_processInstance = StringIdMaker::get_const_instance();

void putLittleEndian(unsigned char* dest, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) {
    dest[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

// Local midnight at the start of the given day; mktime normalises a day of 0 (the last day
// of the month before) and a month of 12 (January of the next year). Daylight saving is left
// to the system (tm_isdst -1): the bases are only ever used inside ids.
int64_t localMidnightMillis(int year, int month, int day) {
  struct tm midnight;
  std::memset(&midnight, 0, sizeof(midnight));
  midnight.tm_year = year;
  midnight.tm_mon = month;
  midnight.tm_mday = day;
  midnight.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&midnight)) * 1000;
}

}  // namespace

StringIdMaker::StringIdMaker() : StringIdMaker(&StringIdMaker::get_curr_ms) {}

StringIdMaker::StringIdMaker(Clock clock)
    : m_timeBase(0), m_nextTimeBase(0), m_seq(0), m_lastTime(-1), m_idsAtLastTime(0), m_clock(std::move(clock)) {
  (void)s_processInstance;
  std::memset(m_idBytes, 0, sizeof(m_idBytes));
  std::memset(m_idText, 0, sizeof(m_idText));
  init_prefix();
}

void StringIdMaker::init_prefix() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  putLittleEndian(m_idBytes, get_ip(), 4);
  putLittleEndian(m_idBytes + 4, static_cast<uint32_t>(getpid()) >> 16, 2);
  putLittleEndian(m_idBytes + 6, static_cast<uint32_t>(std::rand() % 65535), 4);
  hexdump(m_idBytes, m_idText, 10);
  set_start_and_next_tm(m_clock());
}

void StringIdMaker::timeBasesAt(int64_t nowMillis, int64_t& base, int64_t& next) {
  time_t now = static_cast<time_t>(nowMillis / 1000);
  struct tm local;
  localtime_r(&now, &local);
  base = localMidnightMillis(local.tm_year, local.tm_mon, 0);
  // The start of the next month, not its day 0: that is the start of this month's last day,
  // already past on that day, which would make every id of the day compute the bases anew.
  next = localMidnightMillis(local.tm_year, local.tm_mon + 1, 1);
}

void StringIdMaker::set_start_and_next_tm(int64_t nowMillis) { timeBasesAt(nowMillis, m_timeBase, m_nextTimeBase); }

int64_t StringIdMaker::get_curr_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

uint32_t StringIdMaker::get_ip() {
  char name[256];
  if (gethostname(name, sizeof(name)) != 0) {
    return 0;
  }
  name[sizeof(name) - 1] = '\0';
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  struct addrinfo* results = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &results) != 0 || results == nullptr) {
    return 0;
  }
  // The last result, as the client id's local address takes it.
  struct addrinfo* last = results;
  while (last->ai_next != nullptr) {
    last = last->ai_next;
  }
  uint32_t ip = 0;
  if (last->ai_family == AF_INET && last->ai_addr != nullptr) {
    struct sockaddr_in in;
    std::memcpy(&in, last->ai_addr, sizeof(in));
    ip = ntohl(in.sin_addr.s_addr);
  }
  freeaddrinfo(results);
  return ip;
}

void StringIdMaker::hexdump(const unsigned char* bytes, char* text, int count) {
  static const char DIGITS[] = "0123456789ABCDEF";
  for (int i = 0; i < count; ++i) {
    text[2 * i] = DIGITS[bytes[i] >> 4];
    text[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
  }
  text[2 * count] = '\0';
}

std::string StringIdMaker::get_unique_id() {
  std::lock_guard<std::mutex> lock(m_mutex);
  int64_t now = m_clock();
  if (now >= m_nextTimeBase) {
    int64_t oldBase = m_timeBase;
    set_start_and_next_tm(now);
    // Keep the last time field on the new base so the comparison below still holds.
    m_lastTime -= m_timeBase - oldBase;
  }
  m_seq = static_cast<int16_t>((m_seq + 1) & 0xFF);

  // The time field never goes back (a clock stepped back would repeat ids) and moves on
  // after 256 ids in one millisecond, so no two ids of the process share time and counter.
  int64_t time = now - m_timeBase;
  if (time <= m_lastTime) {
    time = m_lastTime;
    if (++m_idsAtLastTime >= 256) {
      ++time;
      m_idsAtLastTime = 0;
    }
  } else {
    m_idsAtLastTime = 0;
  }
  m_lastTime = time;

  putLittleEndian(m_idBytes + 10, static_cast<uint32_t>(time), 4);
  putLittleEndian(m_idBytes + 14, static_cast<uint16_t>(m_seq), 2);
  hexdump(m_idBytes + 10, m_idText + 20, 6);
  return std::string(m_idText, 32);
}

}  // namespace ostrevia
