// Makes the unique id the producer stamps on every message ("UNIQ_KEY"): a 20-digit
// prefix fixed for the process (local IPv4 address, process id bits, a random number) and
// 12 digits per id (milliseconds since a monthly time base, an 8-bit counter). One
// instance per process, created while the library loads; every sending thread calls it,
// and m_mutex guards the counter, the time fields and the digit buffer.
#ifndef OSTREVIA_MESSAGE_STRINGIDMAKER_H_
#define OSTREVIA_MESSAGE_STRINGIDMAKER_H_

#include <boost/serialization/singleton.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace ostrevia {

class StringIdMaker : public boost::serialization::singleton<StringIdMaker> {
 public:
  // Milliseconds since the Unix epoch.
  typedef std::function<int64_t()> Clock;

  // The process uses get_mutable_instance(); separate instances serve tests only, which may
  // give them a clock of their own.
  StringIdMaker();
  explicit StringIdMaker(Clock clock);
  StringIdMaker(const StringIdMaker&) = delete;
  StringIdMaker& operator=(const StringIdMaker&) = delete;

  std::string get_unique_id();

  // The local address as a number, first octet in the most significant byte; 0 when the
  // host name cannot be resolved or resolves to no IPv4 address.
  static uint32_t get_ip();
  // Two upper-case hex digits per byte into text, then a terminating zero.
  static void hexdump(const unsigned char* bytes, char* text, int count);

  // The time bases for the local date at nowMillis: base is midnight at the start of day 0 of
  // the month (the last day of the month before), next is the start of the next month, the
  // first moment whose base differs. So base <= now < next, and next - base stays below 2^32.
  static void timeBasesAt(int64_t nowMillis, int64_t& base, int64_t& next);

 private:
  void init_prefix();
  void set_start_and_next_tm(int64_t nowMillis);
  static int64_t get_curr_ms();

  int64_t m_timeBase;
  int64_t m_nextTimeBase;
  unsigned char m_idBytes[16];
  char m_idText[33];
  int16_t m_seq;
  // Time field of the last id, and how many ids used it: more than 256 ids within one
  // millisecond would wrap the counter onto an earlier id, so the field then moves on.
  int64_t m_lastTime;
  int m_idsAtLastTime;
  Clock m_clock;
  std::mutex m_mutex;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MESSAGE_STRINGIDMAKER_H_
