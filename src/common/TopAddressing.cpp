/*
 * Downloads a name server list by HTTP, checks it and keeps it for readers on other threads.
 * fetchNSAddr drives the path: it builds the address, Url splits it, SyncfetchNsAddr runs the GET
 * through a BoundedExchange, and the first line of the body must pass isValidNameServerList before
 * updateNameServerAddressList stores it. A failure on the way gives an empty result and leaves the
 * stored list as it was. The network part runs without m_lock, so getAddressList does not wait for
 * a slow service.
 */
#include "common/TopAddressing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <istream>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "common/UtilAll.h"
#include "log/Logging.h"

namespace ostrevia {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string toLower(std::string s) {
  // tolower is defined only for EOF and unsigned char values, so the lambda takes unsigned char; a
  // plain char above 0x7F could arrive negative.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Host and path go verbatim into the request; a blank or control character would let the
// configured domain add lines to it.
bool safeRequestText(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool validHost(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

bool validPort(const std::string& port) {
  // The five-digit limit is tested before stoi runs, so the conversion cannot overflow. "99999"
  // gets as far as the range check and fails there, as does "0".
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  const int value = std::stoi(port);
  return value >= 1 && value <= 65535;
}

// One HTTP exchange on its own service. Every step runs until its own completion or the
// shared deadline, whichever comes first: when the deadline passes the socket is closed,
// which completes the pending operation with an error.
class BoundedExchange {
 public:
  // The clock starts at construction and is not rearmed, so all steps draw on the same
  // timeoutMillis. The handler can run only while await is running m_io, which is why m_expired
  // needs no lock.
  explicit BoundedExchange(int timeoutMillis) : m_socket(m_io), m_resolver(m_io), m_timer(m_io) {
    m_timer.expires_after(std::chrono::milliseconds(timeoutMillis));
    m_timer.async_wait([this](const error_code& ec) {
      if (ec) return;  // cancelled: the exchange ended in time
      m_expired = true;
      error_code ignored;
      m_socket.close(ignored);
      m_resolver.cancel();
    });
  }

  ~BoundedExchange() {
    error_code ignored;
    m_timer.cancel(ignored);
    m_socket.close(ignored);
  }

  bool expired() const { return m_expired; }
  tcp::socket& socket() { return m_socket; }

  error_code resolve(const std::string& host, const std::string& port, tcp::resolver::results_type& results) {
    return await([&](auto handler) {
      m_resolver.async_resolve(host, port, tcp::resolver::address_configured,
                               [&results, handler](const error_code& ec, tcp::resolver::results_type r) mutable {
                                 if (!ec) results = std::move(r);
                                 handler(ec);
                               });
    });
  }

  error_code connect(const tcp::resolver::results_type& endpoints) {
    return await([&](auto handler) {
      asio::async_connect(m_socket, endpoints, [handler](const error_code& ec, const tcp::endpoint&) mutable { handler(ec); });
    });
  }

  error_code write(const std::string& data) {
    return await([&](auto handler) {
      asio::async_write(m_socket, asio::buffer(data), [handler](const error_code& ec, size_t) mutable { handler(ec); });
    });
  }

  error_code readUntil(asio::streambuf& buf, const char* delim) {
    return await([&](auto handler) {
      asio::async_read_until(m_socket, buf, delim, [handler](const error_code& ec, size_t) mutable { handler(ec); });
    });
  }

  // got is set even when ec reports an error, so the caller can keep bytes delivered together with
  // it.
  error_code readSome(char* data, size_t size, size_t& got) {
    return await([&](auto handler) {
      m_socket.async_read_some(asio::buffer(data, size), [&got, handler](const error_code& ec, size_t n) mutable {
        got = n;
        handler(ec);
      });
    });
  }

 private:
  // Starts one operation and runs the service until it completed. The armed timer keeps the
  // service busy, so run_one() returns at the latest when the deadline closes the socket.
  template <typename Start>
  error_code await(Start start) {
    // After the deadline no new operation may start: the timer has already fired and could not end
    // it.
    if (m_expired) return asio::error::timed_out;
    error_code result = asio::error::would_block;
    bool done = false;
    // The completion writes to locals of this call, so the loop below may leave only once it has
    // run or the service has no work left.
    start([&result, &done](const error_code& ec) {
      result = ec;
      done = true;
    });
    // A service that ran out of work stays stopped, and run_one would then return 0 at once;
    // restart clears that state.
    m_io.restart();
    for (;;) {
      // One run_one call may have run just the timer handler or an inner step of a composed
      // operation such as async_connect, so done is tested again after each call.
      if (done) break;
      if (m_io.run_one() == 0) break;
    }
    if (!done) return asio::error::operation_aborted;
    // A success delivered after the timer fired still counts as a timeout, while an operation that
    // failed keeps its own error code.
    if (m_expired && !result) return asio::error::timed_out;
    return result;
  }

  asio::io_context m_io;
  tcp::socket m_socket;
  tcp::resolver m_resolver;
  asio::steady_timer m_timer;
  bool m_expired = false;
};

}  // namespace

Url::Url(const std::string& url) {
  parse(url);
}

void Url::parse(const std::string& url) {
  m_protocol.clear();
  m_host.clear();
  m_port.clear();
  m_path.clear();
  m_query.clear();

  const std::string protocolEnd("://");
  const size_t protocolPos = url.find(protocolEnd);
  // Without "://" the whole text becomes the protocol and the host stays empty, which
  // SyncfetchNsAddr refuses.
  if (protocolPos == std::string::npos) {
    m_protocol = toLower(url);
    return;
  }
  m_protocol = toLower(url.substr(0, protocolPos));

  const size_t hostStart = protocolPos + protocolEnd.size();
  const size_t firstSlash = url.find('/', hostStart);
  size_t colon = url.find(':', hostStart);
  // A ':' inside the path is not a port separator.
  if (colon != std::string::npos && firstSlash != std::string::npos && colon > firstSlash) {
    colon = std::string::npos;
  }

  size_t hostEnd = 0;
  size_t pathStart = 0;
  if (colon == std::string::npos) {
    m_port = "80";
    pathStart = firstSlash == std::string::npos ? url.size() : firstSlash;
    hostEnd = pathStart;
  } else {
    const size_t portEnd = firstSlash == std::string::npos ? url.size() : firstSlash;
    m_port = url.substr(colon + 1, portEnd - colon - 1);
    pathStart = portEnd;
    hostEnd = colon;
  }
  m_host = toLower(url.substr(hostStart, hostEnd - hostStart));

  const size_t queryPos = url.find('?', pathStart);
  if (queryPos == std::string::npos) {
    m_path = url.substr(pathStart);
  } else {
    m_path = url.substr(pathStart, queryPos - pathStart);
    m_query = url.substr(queryPos + 1);
  }
}

// The steps must run in this order on one exchange. out is assigned only at the very end, so a
// false return leaves the caller's string unchanged. The catch turns exceptions from Asio or from
// allocation into false too.
bool SyncfetchNsAddr(const Url& url, std::string& out, int timeoutMillis) {
  try {
    if (url.m_host.empty() || !safeRequestText(url.m_host) || !safeRequestText(url.m_path)) {
      LOG_ERROR("Invalid name server domain host:%s, path:%s", url.m_host.c_str(), url.m_path.c_str());
      return false;
    }
    BoundedExchange exchange(timeoutMillis);

    tcp::resolver::results_type endpoints;
    error_code ec = exchange.resolve(url.m_host, url.m_port, endpoints);
    if (ec) {
      LOG_ERROR("Exception:  %s", ec.message().c_str());
      return false;
    }

    ec = exchange.connect(endpoints);
    if (ec || exchange.expired() || !exchange.socket().is_open()) {
      LOG_ERROR("socket connect failure, connect timeout or connect failure");
      return false;
    }

    const std::string path = url.m_path.empty() ? "/" : url.m_path;
    // With HTTP/1.0 and "Connection: close" the end of the body is marked by the peer closing the
    // connection, so the body loop below treats eof as its normal end.
    const std::string request = "GET " + path + " HTTP/1.0\r\n" + "Host: " + url.m_host + "\r\n" +
                                "Accept: */*\r\n" + "Connection: close\r\n\r\n";
    ec = exchange.write(request);
    if (ec) {
      LOG_ERROR("Exception:  %s", ec.message().c_str());
      return false;
    }

    // Status line and headers together may not exceed the response bound.
    asio::streambuf response(NS_FETCH_MAX_RESPONSE_BYTES);
    ec = exchange.readUntil(response, "\r\n");
    if (ec) {
      LOG_ERROR("Exception:  %s", ec.message().c_str());
      return false;
    }
    std::istream responseStream(&response);
    std::string httpVersion;
    int statusCode = 0;
    std::string statusMessage;
    // "HTTP/1.1 200 OK" splits into "HTTP/1.1", 200 and " OK\r". A status that is not a number
    // sets the stream's fail bit, which the test below catches. getline also takes the line's
    // '\n', so the header loop starts on a fresh line.
    responseStream >> httpVersion;
    responseStream >> statusCode;
    std::getline(responseStream, statusMessage);
    if (!responseStream || httpVersion.compare(0, 5, "HTTP/") != 0) {
      LOG_INFO("Invalid response %s\n", statusMessage.c_str());
      return false;
    }
    if (statusCode != 200) {
      LOG_INFO("Response returned with status code %d ", statusCode);
      return false;
    }

    // Header lines up to the empty line; read line by line, so a response without headers
    // (the empty line right after the status line) is read correctly too.
    for (;;) {
      ec = exchange.readUntil(response, "\r\n");
      if (ec) {
        LOG_ERROR("Exception:  %s", ec.message().c_str());
        return false;
      }
      std::string header;
      std::getline(responseStream, header);
      // getline removes the '\n' only, so the empty line that ends the headers shows up as "\r",
      // or as "" when the peer sends bare line feeds.
      if (header == "\r" || header.empty()) break;
    }

    // readUntil may have read past the delimiter, so the buffer can already hold the start of the
    // body. These bytes have to be taken first, since the socket will not deliver them again.
    std::string body(asio::buffers_begin(response.data()), asio::buffers_end(response.data()));
    response.consume(response.size());
    std::array<char, 4096> chunk;
    for (;;) {
      // Testing before each read keeps the overshoot to one chunk: at most 65536 + 4096 bytes are
      // held.
      if (body.size() > NS_FETCH_MAX_RESPONSE_BYTES) {
        LOG_ERROR("Exception:  %s", "name server list response too large");
        return false;
      }
      size_t got = 0;
      ec = exchange.readSome(chunk.data(), chunk.size(), got);
      // Appending comes before the error tests so that bytes arriving with the final result are
      // kept.
      body.append(chunk.data(), got);
      if (ec == asio::error::eof) break;
      if (ec) {
        LOG_ERROR("Exception:  %s", ec.message().c_str());
        return false;
      }
    }
    // Covers a last chunk that was appended just before eof left the loop.
    if (body.size() > NS_FETCH_MAX_RESPONSE_BYTES) {
      LOG_ERROR("Exception:  %s", "name server list response too large");
      return false;
    }
    out = std::move(body);
    return true;
  } catch (const std::exception& e) {
    LOG_ERROR("Exception:  %s", e.what());
    return false;
  }
}

// One bad item rejects the whole text, so a damaged list is not half accepted. "a:1;;b:2;" passes
// with two items because Split drops empty pieces.
bool isValidNameServerList(const std::string& text) {
  std::vector<std::string> items;
  UtilAll::Split(items, text, ';');
  size_t valid = 0;
  for (std::string item : items) {
    UtilAll::Trim(item);
    if (item.empty()) continue;
    // Splitting at the last colon leaves any earlier one in the host part, where validHost refuses
    // it: "a:1:2" fails.
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos) return false;
    if (!validHost(item.substr(0, colon)) || !validPort(item.substr(colon + 1))) return false;
    ++valid;
  }
  return valid > 0;
}

TopAddressing::TopAddressing(std::string unitName) : m_unitName(std::move(unitName)) {}

TopAddressing::~TopAddressing() {}

std::string TopAddressing::fetchNSAddr(const std::string& NSDomain) {
  LOG_DEBUG("fetchNSAddr begin");
  std::string nsAddr = NSDomain.empty() ? WS_ADDR : NSDomain;
  if (!m_unitName.empty()) {
    nsAddr = nsAddr + "-" + m_unitName + "?nofix=1";
    LOG_INFO("NSAddr is:%s", nsAddr.c_str());
  }

  Url url(nsAddr);
  LOG_INFO("fetchNSAddr protocol: %s, port: %s, host:%s, path:%s, ", url.m_protocol.c_str(), url.m_port.c_str(),
           url.m_host.c_str(), url.m_path.c_str());

  std::string body;
  if (!SyncfetchNsAddr(url, body)) {
    LOG_ERROR("fetchNSAddr with domain failed, connect failure or wrong response");
    return "";
  }
  // The order matters: the text is cut to one line first, since a trailing line break would make
  // the last port fail validation.
  std::string result = clearNewLine(body);
  if (result.empty()) {
    LOG_ERROR("fetchNSAddr with domain is empty");
    return "";
  }
  // The body comes from outside: only a well-formed host:port list may replace the one in use.
  if (!isValidNameServerList(result)) {
    LOG_ERROR("fetchNSAddr with domain got a malformed name server list, ignored");
    return "";
  }
  updateNameServerAddressList(result);
  return result;
}

// Replaces the stored list rather than adding to it. The lock covers clearing and refilling, so a
// reader cannot see a half-built list.
void TopAddressing::updateNameServerAddressList(const std::string& adds) {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> items;
  // Text without items returns before clear, so the previous list survives.
  if (UtilAll::Split(items, adds, ';') == 0) return;
  m_addrs.clear();
  for (std::string item : items) {
    UtilAll::Trim(item);
    // Duplicates are compared after trimming, so "a:1; a:1" stores one entry, at its first
    // position.
    if (std::find(m_addrs.begin(), m_addrs.end(), item) != m_addrs.end()) continue;
    std::string host;
    short port = 0;
    // host and port serve only to test the item's shape; the trimmed text itself is stored, so
    // "localhost:1" is kept as written.
    if (UtilAll::SplitURL(item, host, port)) {
      LOG_INFO("updateNameServerAddressList:%s", item.c_str());
      m_addrs.push_back(item);
    }
  }
}

// "h:1\r\n" is cut to "h:1". Text that starts with a line break becomes empty, which fetchNSAddr
// reports as a failure.
std::string TopAddressing::clearNewLine(const std::string& str) {
  const size_t cr = str.find('\r');
  if (cr != std::string::npos) return str.substr(0, cr);
  const size_t lf = str.find('\n');
  if (lf != std::string::npos) return str.substr(0, lf);
  return str;
}

// Returns a copy made under the lock, so the caller can iterate without holding it.
std::list<std::string> TopAddressing::getAddressList() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_addrs;
}

}  // namespace ostrevia
