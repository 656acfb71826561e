/*
 * Text, number, clock, host, process and zlib helpers, nearly all of them free of shared state.
 * Parsers report bad input through their return value, except str2ll, which throws, as inflate
 * does on bad or oversized data. SplitAddressList builds on SplitURL and adds the stricter checks
 * that SplitURL leaves out. The host name and address lookups share one mutex and one pattern:
 * look in the cache, do the slow work unlocked, then store the result only if no other thread has
 * done so.
 */
#include "common/UtilAll.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/asio.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/zlib.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <boost/lexical_cast.hpp>
#include <zlib.h>

namespace ostrevia {

// An empty string means not looked up yet. The mutex is not recursive, so no method may call
// another cached lookup while holding it.
std::mutex UtilAll::s_cacheMutex;
std::string UtilAll::s_localHostName;
std::string UtilAll::s_localIpAddress;

// For ";a;;b;" the scan starts at index 1, adds "a", finds an empty piece at 3, adds "b" and ends
// on the empty tail. The result counts what out already held, so pass an empty vector to get the
// number of pieces.
int UtilAll::Split(std::vector<std::string>& out, const std::string& text, char separator) {
  if (text.empty()) return 0;
  std::string::size_type pos = text.find_first_not_of(separator);
  while (pos != std::string::npos) {
    const std::string::size_type end = text.find(separator, pos);
    const std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return (int)out.size();
}

int UtilAll::Split(std::vector<std::string>& out, const std::string& text, const std::string& separator) {
  if (text.empty()) return 0;
  if (separator.empty()) {  // nothing to split on: the whole text is one piece
    out.push_back(text);
    return (int)out.size();
  }
  // The separator is used as a set of characters here but as a whole string below: with "ab", the
  // text "baxabc" loses its leading "ba" and gives "x" and "c".
  std::string::size_type pos = text.find_first_not_of(separator);
  while (pos != std::string::npos && pos < text.size()) {
    const std::string::size_type end = text.find(separator, pos);
    const std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string::npos) break;
    pos = end + separator.size();
  }
  return (int)out.size();
}

void UtilAll::Trim(std::string& str) {
  const std::string::size_type first = str.find_first_not_of(' ');
  // Without this exit a text of spaces only would reach substr with npos as its start, which
  // throws.
  if (first == std::string::npos) {
    str.clear();
    return;
  }
  const std::string::size_type last = str.find_last_not_of(' ');
  str = str.substr(first, last - first + 1);
}

bool UtilAll::isBlank(const std::string& str) {
  return str.empty() || str.find_first_not_of(WHITESPACE) == std::string::npos;
}

std::string UtilAll::bytes2string(const char* data, int length) {
  static const char HEX[] = "0123456789ABCDEF";
  if (data == nullptr || length <= 0) return std::string();
  std::string out;
  out.reserve((size_t)length * 2);
  for (int i = 0; i < length; ++i) {
    // Plain char may be signed, and a negative value would index outside HEX. Byte 0xAF gives 10
    // and 15, so "AF".
    const unsigned char b = (unsigned char)data[i];
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0F]);
  }
  return out;
}

bool UtilAll::StringToInt32(const std::string& str, int& out) {
  out = 0;
  if (str.empty()) return false;
  char* end = nullptr;
  // strtol sets errno only on failure, so an old value has to be cleared first.
  errno = 0;
  const long value = std::strtol(str.c_str(), &end, 10);
  if ((errno == ERANGE && (value == LONG_MAX || value == LONG_MIN)) || (errno != 0 && value == 0)) return false;
  // Where long has 64 bits, "3000000000" converts without ERANGE and is caught only here.
  if (value > INT_MAX || value < INT_MIN) return false;
  if (end == str.c_str()) return false;  // no digits at all
  if (*end != '\0') return false;
  out = (int)value;
  return true;
}

// Unlike StringToInt32, a failure can leave a value behind: "12x" returns false with out at 12,
// and an overflow leaves the nearest limit.
bool UtilAll::StringToInt64(const std::string& str, int64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(str.c_str(), &end, 10);
  if ((errno == ERANGE && (out == LLONG_MAX || out == LLONG_MIN)) || (errno != 0 && out == 0)) return false;
  if (end == str.c_str()) return false;
  return *end == '\0';
}

int64_t UtilAll::str2ll(const char* str) {
  if (str == nullptr) throw boost::bad_lexical_cast();
  return boost::lexical_cast<int64_t>(str);
}

bool UtilAll::SplitURL(const std::string& serverURL, std::string& serverIp, short& serverPort) {
  const std::string::size_type pos = serverURL.find(':');
  if (pos == std::string::npos) return false;
  serverIp = serverURL.substr(0, pos);
  if (serverIp == "localhost") serverIp = "127.0.0.1";
  const std::string port = serverURL.substr(pos + 1);
  // Ports above 32767 come out negative, 40000 as -25536 with the same 16 bits, hence the test
  // against 0 and not for a positive value.
  serverPort = (short)std::strtol(port.c_str(), nullptr, 10);
  return serverPort != 0;
}

void UtilAll::SplitAddressList(const std::string& addresses, std::vector<std::string>& usable,
                               std::vector<std::string>* unusable) {
  size_t start = 0;
  // start may equal the size, where substr still gives an empty item; the last item sets start to
  // size + 1, which ends the loop.
  while (start <= addresses.size()) {
    size_t end = addresses.find(';', start);
    if (end == std::string::npos) {
      end = addresses.size();
    }
    std::string item = addresses.substr(start, end - start);
    start = end + 1;
    const size_t first = item.find_first_not_of(WHITESPACE);
    if (first == std::string::npos) {
      continue;  // a blank item
    }
    item = item.substr(first, item.find_last_not_of(WHITESPACE) - first + 1);
    std::string host;
    short port = 0;
    // An empty host (":9876") passes SplitURL but can never be connected to; a port SplitURL
    // would cut to 16 bits ("host:70000" reads as 4464) or read past ("host:98x") names some
    // other port than the one written.
    const std::string::size_type colon = item.find(':');
    const std::string portText = colon == std::string::npos ? std::string() : item.substr(colon + 1);
    // The length and digit tests come first so that std::stol can neither throw nor overflow;
    // "65536" passes both and fails on the limit.
    const bool portIsWritten = !portText.empty() && portText.size() <= 5 &&
                               portText.find_first_not_of("0123456789") == std::string::npos &&
                               std::stol(portText) <= 65535;
    if (SplitURL(item, host, port) && !host.empty() && portIsWritten) {
      usable.push_back(item);
    } else if (unusable != nullptr) {
      unusable->push_back(item);
    }
  }
}

bool UtilAll::startsWith_retry(const std::string& topic) {
  // compare clips to the topic's length, so a topic shorter than the prefix is simply unequal.
  return topic.compare(0, RETRY_GROUP_TOPIC_PREFIX.size(), RETRY_GROUP_TOPIC_PREFIX) == 0;
}

std::string UtilAll::getRetryTopic(const std::string& consumerGroup) { return RETRY_GROUP_TOPIC_PREFIX + consumerGroup; }

int64_t UtilAll::currentTimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int UtilAll::millisLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Clamped at both ends: a passed deadline gives 0, not a negative timeout, and one more than
  // about 24 days away cannot overflow int. Less than a whole millisecond left also counts as 0.
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

int64_t UtilAll::currentTimeSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string UtilAll::getLocalHostName() {
  {
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    if (!s_localHostName.empty()) return s_localHostName;
  }
  char name[1024];
  if (::gethostname(name, sizeof(name)) != 0) return std::string();
  name[sizeof(name) - 1] = '\0';  // gethostname need not terminate a truncated name
  std::lock_guard<std::mutex> lock(s_cacheMutex);
  // Another thread may have stored the name since the first look; its value is kept.
  if (s_localHostName.empty()) s_localHostName = name;
  return s_localHostName;
}

std::string UtilAll::getLocalAddress() {
  {
    std::lock_guard<std::mutex> lock(s_cacheMutex);
    if (!s_localIpAddress.empty()) return s_localIpAddress;
  }
  // Takes s_cacheMutex itself, so it must come after the block above has let go of it.
  const std::string hostName = getLocalHostName();
  if (hostName.empty()) return std::string();

  // Resolve outside the lock: a slow resolver must not stall every other caller.
  std::string address;
  try {
    boost::asio::io_context ioContext;
    boost::asio::ip::tcp::resolver resolver(ioContext);
    boost::system::error_code ec;
    const auto results = resolver.resolve(hostName, "", boost::asio::ip::resolver_base::address_configured, ec);
    if (ec) return std::string();
    address = "0.0.0.0";
    for (const auto& entry : results) address = entry.endpoint().address().to_string();
  } catch (const std::exception&) {
    return std::string();
  }

  std::lock_guard<std::mutex> lock(s_cacheMutex);
  if (s_localIpAddress.empty()) s_localIpAddress = address;
  return s_localIpAddress;
}

std::string UtilAll::getHomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr) return home;
  // getpwuid_r: getpwuid's static record is not safe across threads.
  long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit.
  if (bufferSize <= 0) bufferSize = 16384;
  std::vector<char> buffer((size_t)bufferSize);
  struct passwd pwd;
  struct passwd* result = nullptr;
  // A user without an entry gives return code 0 with a null result, so both are checked.
  if (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return std::string();
}

std::string UtilAll::getProcessName() {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/exe", (int)::getpid());
  if (::access(path, F_OK) != 0) return std::string();

  char link[4096];
  const ssize_t len = ::readlink(path, link, sizeof(link));
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer is
  // treated as a cut path.
  if (len < 0 || len >= (ssize_t)sizeof(link)) return std::string();
  std::string target(link, (size_t)len);

  // Linux adds this suffix to the link once the running file has been removed or replaced:
  // "/opt/app/server (deleted)" still yields "server".
  static const std::string DELETED = " (deleted)";
  if (target.size() >= DELETED.size() && target.compare(target.size() - DELETED.size(), DELETED.size(), DELETED) == 0) {
    target.erase(target.size() - DELETED.size());
  }
  const std::string::size_type slash = target.rfind('/');
  if (slash == std::string::npos) return std::string();
  return target.substr(slash + 1);
}

bool UtilAll::ReplaceFile(const std::string& from, const std::string& to) {
  // On POSIX an existing target is replaced in one step, so readers see the old file or the new
  // one. A move between file systems fails and returns false.
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool UtilAll::deflate(const std::string& input, std::string& output, int level) {
  boost::iostreams::zlib_params params;
  params.level = level;
  params.method = boost::iostreams::zlib::deflated;
  params.window_bits = 15;
  params.mem_level = 8;
  params.strategy = boost::iostreams::zlib::default_strategy;
  // Keeps the zlib header and checksum, which inflate expects when it passes 15 window bits.
  params.noheader = false;

  boost::iostreams::filtering_ostream out;
  out.push(boost::iostreams::zlib_compressor(params, 4096));
  out.push(boost::iostreams::back_inserter(output));
  out.write(input.data(), (std::streamsize)input.size());
  // Writes out what the compressor still holds and the end of the stream; without it inflate would
  // reject the result as cut short.
  boost::iostreams::close(out);
  return true;
}

bool UtilAll::inflate(const std::string& input, std::string& output, size_t maxOutput) {
  // Plain zlib rather than the iostreams filter, which accepts a truncated stream silently:
  // a cut body must fail, not decode to a shorter message.
  if (input.size() > (size_t)UINT_MAX) throw boost::iostreams::zlib_error(Z_DATA_ERROR);
  z_stream zs;
  // Zeroed allocator fields make zlib use its default memory functions.
  std::memset(&zs, 0, sizeof(zs));
  if (::inflateInit2(&zs, 15) != Z_OK) throw boost::iostreams::zlib_error(Z_MEM_ERROR);

  std::string decompressed;
  char buffer[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = (uInt)input.size();
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof(buffer);
    rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const size_t produced = sizeof(buffer) - zs.avail_out;
    // decompressed never exceeds maxOutput, so the subtraction cannot wrap. With a limit of 10000,
    // two full buffers hold 8192 and leave 1808, so a third full one is refused before it is
    // appended.
    if (produced > maxOutput - decompressed.size()) {
      ::inflateEnd(&zs);
      throw std::length_error("inflated body exceeds " + std::to_string(maxOutput) + " bytes");
    }
    decompressed.append(buffer, produced);
  } while (rc != Z_STREAM_END);
  ::inflateEnd(&zs);

  if (rc != Z_STREAM_END) {
    // Z_BUF_ERROR here means the input ended before the stream did.
    throw boost::iostreams::zlib_error(rc == Z_BUF_ERROR || rc == Z_OK ? Z_DATA_ERROR : rc);
  }
  // Reached only after the stream's end was seen, so a failure never leaves part of a body in
  // output.
  output.append(decompressed);
  return true;
}

}  // namespace ostrevia
