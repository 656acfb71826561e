// Static helpers shared by every layer: text splitting and trimming, number and hex
// conversions, the clock, host and process facts, file replacement, retry-topic names and
// body compression. Called from every thread; the only state is the host name and local
// address caches, filled once under s_cacheMutex.
#ifndef OSTREVIA_COMMON_UTILALL_H_
#define OSTREVIA_COMMON_UTILALL_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace ostrevia {

// Each translation unit gets its own copy, so they are usable during static initialisation.
const std::string WHITESPACE = " \t\r\n";
const std::string SUB_ALL = "*";
const std::string DEFAULT_TOPIC = "TBW102";
const std::string BENCHMARK_TOPIC = "BenchmarkTest";
const std::string DEFAULT_PRODUCER_GROUP = "DEFAULT_PRODUCER";
const std::string DEFAULT_CONSUMER_GROUP = "DEFAULT_CONSUMER";
const std::string TOOLS_CONSUMER_GROUP = "TOOLS_CONSUMER";
const std::string CLIENT_INNER_PRODUCER_GROUP = "CLIENT_INNER_PRODUCER";
const std::string SELF_TEST_TOPIC = "SELF_TEST_TOPIC";
const std::string RETRY_GROUP_TOPIC_PREFIX = "%RETRY%";
const std::string DLQ_GROUP_TOPIC_PREFIX = "%DLQ%";
const std::string OSTREVIA_HOME_ENV = "OSTREVIA_HOME";
const std::string OSTREVIA_HOME_PROPERTY = "ostrevia.home.dir";
const std::string MESSAGE_COMPRESS_LEVEL = "ostrevia.message.compressLevel";
const std::string WS_ADDR =
    "please set nameserver domain by setDomainName, there is no default nameserver domain";
const std::string null = "";

class UtilAll {
 public:
  // Append the non-empty pieces of text to out; return the new size of out (0, with out
  // untouched, for an empty text). Leading, trailing and repeated separators give nothing.
  static int Split(std::vector<std::string>& out, const std::string& text, char separator);
  // Leading characters found anywhere in separator are skipped; then the whole separator
  // string is searched for.
  static int Split(std::vector<std::string>& out, const std::string& text, const std::string& separator);

  // Removes leading and trailing spaces (0x20 only; tabs and line ends stay).
  static void Trim(std::string& str);
  // True for the empty text and text made only of WHITESPACE characters.
  static bool isBlank(const std::string& str);

  // Each byte as two upper-case hex digits; empty for null data or length <= 0.
  static std::string bytes2string(const char* data, int length);

  template <typename T>
  static std::string to_string(const T& value) {
    std::stringstream ss;
    ss << value;
    return ss.str();
  }

  // strtol base 10; out is 0 unless the whole text is an in-range int32.
  static bool StringToInt32(const std::string& str, int& out);
  // strtoll base 10; out always gets the result; true when a number filled the whole text.
  static bool StringToInt64(const std::string& str, int64_t& out);
  // Decimal text with an optional sign; throws boost::bad_lexical_cast on anything else.
  static int64_t str2ll(const char* str);

  // "host:port" ("localhost" becomes "127.0.0.1"); false without ":" or with port 0.
  static bool SplitURL(const std::string& serverURL, std::string& serverIp, short& serverPort);
  // The items of a ";"-separated address list, each trimmed of blanks, blank items left out:
  // those SplitURL accepts with a non-empty host and a port written as 1-65535 in digits go to
  // `usable` (in order), the others to
  // `unusable` when it is given. The one reading of name server lists, for the remoting
  // client and for callers that check a list before handing it over.
  static void SplitAddressList(const std::string& addresses, std::vector<std::string>& usable,
                               std::vector<std::string>* unusable);

  static bool startsWith_retry(const std::string& topic);
  static std::string getRetryTopic(const std::string& consumerGroup);

  static int64_t currentTimeMillis();
  // Milliseconds from now to deadline on the monotonic clock, 0 once it has passed.
  static int millisLeft(std::chrono::steady_clock::time_point deadline);
  static int64_t currentTimeSeconds();

  // Cached after the first success; empty (and not cached) on failure.
  static std::string getLocalHostName();
  // The last address the local host name resolves to; cached after the first success.
  static std::string getLocalAddress();
  // $HOME, else the current user's home from the password database.
  static std::string getHomeDirectory();
  // File name of the running executable, empty when unknown.
  static std::string getProcessName();
  static bool ReplaceFile(const std::string& from, const std::string& to);

  // Appends the zlib stream (RFC 1950) of input to output; level 1..9 (or -1 for default).
  static bool deflate(const std::string& input, std::string& output, int level);
  // Largest body inflate produces by default: 16 times the 4 MiB a broker stores by default,
  // so a few hundred compressed bytes from a peer cannot grow into gigabytes.
  static constexpr size_t MAX_INFLATED_SIZE = 64u * 1024 * 1024;
  // Appends the decompressed bytes; a corrupt stream throws boost::iostreams::zlib_error, and
  // a stream that decompresses to more than maxOutput bytes throws std::length_error (output
  // untouched in both cases).
  static bool inflate(const std::string& input, std::string& output, size_t maxOutput = MAX_INFLATED_SIZE);

 private:
  static std::mutex s_cacheMutex;  // guards the two caches below
  static std::string s_localHostName;
  static std::string s_localIpAddress;
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_UTILALL_H_
