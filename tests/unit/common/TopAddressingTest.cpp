/*
 * Checks name server discovery over HTTP, from URL parsing and list validation to fetches through
 * a real loopback socket. TinyHttpServer answers on its own thread while the test thread fetches
 * and then inspects the captured request under a mutex. The server stores the request before it
 * sends its reply, so a test that has received the reply can rely on the request being there. A
 * successful fetch replaces the recorded address list, and a failed one leaves it as it was.
 */
#include "common/TopAddressing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TempHome.h"

namespace ostrevia {
namespace {

// A one-connection-at-a-time HTTP responder on 127.0.0.1: records the request it received and
// writes a canned reply, then closes, or, when silent, keeps the connection open and quiet.
class TinyHttpServer {
 public:
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns. The thread comes last because serve() uses the members set up before it.
  explicit TinyHttpServer(std::string reply, bool silent = false) : m_reply(std::move(reply)), m_silent(silent) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, which getsockname reads back below; tests running
    // in parallel then do not compete for a fixed one.
    addr.sin_port = 0;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listenFd, 8) != 0) {
      // Marks the test as failed but carries on, since the ASSERT macros cannot be used in a
      // constructor.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    socklen_t len = sizeof(addr);
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }

  // The order matters: raise the flag, join, then close. Closing first would leave the thread
  // polling a descriptor that is closed or already reused.
  ~TinyHttpServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listenFd);
  }

  int port() const { return m_port; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // Returns a copy made under the lock, which is empty until the first request has been read.
  std::string request() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
  }

 private:
  // Waits for fd to become readable, giving up when the server stops.
  bool waitReadable(int fd) {
    while (!m_stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms timeout limits how long a stop can go unnoticed. poll also returns more than 0
      // on a hang-up or error, which the read that follows then reports.
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (!m_stop) {
      if (!waitReadable(m_listenFd)) return;
      const int fd = ::accept(m_listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      std::string received;
      char buf[1024];
      // Reads up to the blank line that ends the headers. The size is tested before each read of
      // at most 1024 bytes, so the text can pass 65536 by up to 1023 bytes.
      while (received.find("\r\n\r\n") == std::string::npos && received.size() < 65536 && waitReadable(fd)) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        received.append(buf, static_cast<size_t>(n));
      }
      {
        // The lock is confined to this block so that request() never waits for the sending or for
        // a silent connection.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request = received;
      }
      size_t sent = 0;
      while (sent < m_reply.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; a SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (m_silent) {
        // Hold the connection open without another byte until the client gives up.
        while (waitReadable(fd)) {
          // Zero means the client has closed. Any further bytes from it are dropped and the wait
          // goes on.
          if (::read(fd, buf, sizeof(buf)) <= 0) break;
        }
      }
      ::close(fd);
    }
  }

  std::string m_reply;
  bool m_silent;
  int m_listenFd = -1;
  int m_port = 0;
  // Set by the test thread and read by the server thread without the mutex, so it has to be
  // atomic.
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::string m_request;  // guarded by m_mutex
  std::thread m_thread;
};

// A port nobody listens on: bound once, then released.
int closedPort() {
  // sin_port stays 0, so the kernel chooses the port. After the close a connection is refused,
  // unless another process takes the port in the meantime.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The home directory is a member, so each test gets its own and it outlives the objects local to
// the test body.
class TopAddressingTest : public ::testing::Test {
 protected:
  TempHome m_home;
};

TEST_F(TopAddressingTest, UrlParseSplitsTheFiveParts) {
  struct Case {
    const char* url;
    const char* protocol;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  };
  // Scheme and host come out in lower case and a missing port becomes "80". A colon after the
  // first slash belongs to the path, as in "/a:b". Text without "://" ends up wholly in the
  // protocol, and then even the port stays empty.
  const Case cases[] = {
      {"HTTP://NS.Example.ORG:8080/ns/addr-u1?nofix=1", "http", "ns.example.org", "8080", "/ns/addr-u1", "nofix=1"},
      {"http://jmenv.example:80/ns/addr", "http", "jmenv.example", "80", "/ns/addr", ""},
      {"http://host.example/ns/addr", "http", "host.example", "80", "/ns/addr", ""},
      {"http://host.example", "http", "host.example", "80", "", ""},
      {"http://host.example:8080", "http", "host.example", "8080", "", ""},
      {"http://host.example/a:b?x=1", "http", "host.example", "80", "/a:b", "x=1"},
      {"Please-Set-Domain", "please-set-domain", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Url url(c.url);
    EXPECT_EQ(c.protocol, url.m_protocol);
    EXPECT_EQ(c.host, url.m_host);
    EXPECT_EQ(c.port, url.m_port);
    EXPECT_EQ(c.path, url.m_path);
    EXPECT_EQ(c.query, url.m_query);
  }
}

TEST_F(TopAddressingTest, ClearNewLineCutsAtTheFirstLineBreak) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A '\r' takes precedence over an earlier '\n': "a:1\nb:2\r" loses only its end, while
  // "a:1\nb:2" without a '\r' is cut at the '\n'.
  const Case cases[] = {
      {"a:1;b:2\r\n", "a:1;b:2"}, {"a:1\nb:2\r", "a:1\nb:2"}, {"a:1\nb:2", "a:1"}, {"a:1;b:2", "a:1;b:2"}, {"", ""},
  };
  TopAddressing top("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, top.clearNewLine(c.in));
  }
}

TEST_F(TopAddressingTest, UpdateRecordsEachHostPortOnceAndDropsTheRest) {
  TopAddressing top("");
  // Four items become two: the second equals the first once its spaces are trimmed, and "nohost"
  // has no port.
  top.updateNameServerAddressList("127.0.0.1:9876;  127.0.0.1:9876  ;nohost;10.0.0.2:9877");
  EXPECT_EQ((std::list<std::string>{"127.0.0.1:9876", "10.0.0.2:9877"}), top.getAddressList());

  // Nothing to split keeps what was recorded; a new list replaces it.
  top.updateNameServerAddressList(";;");
  EXPECT_EQ(2u, top.getAddressList().size());
  top.updateNameServerAddressList("10.0.0.3:1");
  EXPECT_EQ((std::list<std::string>{"10.0.0.3:1"}), top.getAddressList());
}

TEST_F(TopAddressingTest, NameServerListValidation) {
  struct Case {
    const char* text;
    bool valid;
  };
  // One bad item makes the whole list invalid, whereas the update above merely skips it. Empty
  // items are tolerated beside a good one, but separators alone are not a list. Spaces around an
  // item are accepted and a tab is not; the port must be a number from 1 to 65535.
  const Case cases[] = {
      {"127.0.0.1:9876", true},
      {"127.0.0.1:9876;ns-2.example:9876;", true},
      {" 127.0.0.1:9876 ; 127.0.0.2:9876", true},
      {"", false},
      {";;", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:98x6", false},
      {"127.0.0.1:9876;<html>", false},
      {"../../etc:80", false},
      {"a b:80", false},
      {"127.0.0.1:9876\t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, isValidNameServerList(c.text));
  }
}

TEST_F(TopAddressingTest, FetchReturnsTheListOfA200AndSendsTheExactRequest) {
  // The body has 14 + 1 + 14 characters plus the line break, hence the length of 31. The line
  // break is cut from the returned text.
  TinyHttpServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 31\r\n\r\n"
      "127.0.0.1:9876;127.0.0.2:9877\r\n");
  // Scheme in capitals and unit name: the unit goes into the path, the query is not sent.
  TopAddressing top("u1");
  // The unit "u1" is joined with a '-', turning "/ns/addr" into "/ns/addr-u1". The Host line below
  // carries no port.
  const std::string result = top.fetchNSAddr("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/ns/addr");
  EXPECT_EQ("127.0.0.1:9876;127.0.0.2:9877", result);
  EXPECT_EQ(
      "GET /ns/addr-u1 HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n",
      server.request());
  EXPECT_EQ((std::list<std::string>{"127.0.0.1:9876", "127.0.0.2:9877"}), top.getAddressList());
}

TEST_F(TopAddressingTest, FetchAcceptsAResponseWithoutHeaders) {
  // Without a Content-Length only the closing of the connection marks the end of the body, and the
  // server closes right after its reply.
  TinyHttpServer server("HTTP/1.0 200 OK\r\n\r\n127.0.0.1:9876");
  TopAddressing top("");
  EXPECT_EQ("127.0.0.1:9876", top.fetchNSAddr(server.base() + "/nsaddr"));
  EXPECT_EQ(0u, server.request().find("GET /nsaddr HTTP/1.0\r\n"));
}

TEST_F(TopAddressingTest, FetchFailuresYieldAnEmptyResult) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const std::string big(100 * 1024, '1');
  // The replies fail at different stages: status line, status code, end of headers, body size and
  // list check. The 500 case carries a good list, which shows that the body counts only with
  // status 200.
  const Case cases[] = {
      {"status 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"status 500 with a list", "HTTP/1.1 500 Oops\r\n\r\n127.0.0.1:9876"},
      {"not HTTP", "SSH-2.0-OpenSSH_8.9\r\n\r\n127.0.0.1:9876"},
      {"empty body", "HTTP/1.1 200 OK\r\n\r\n"},
      {"body is a line break", "HTTP/1.1 200 OK\r\n\r\n\r\n127.0.0.1:9876"},
      {"body is not a list", "HTTP/1.1 200 OK\r\n\r\n<html><body>hello</body></html>"},
      {"body has an item without port", "HTTP/1.1 200 OK\r\n\r\n127.0.0.1:9876;127.0.0.2"},
      {"body too large", "HTTP/1.1 200 OK\r\n\r\n127.0.0.1:9876;" + big},
      {"headers never end", "HTTP/1.1 200 OK\r\nX: y\r\n"},
      {"closed before the status line ends", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the destructor joins the thread and closes the socket before
    // the next case starts.
    TinyHttpServer server(c.reply);
    TopAddressing top("");
    // Records an address first, so that a failed fetch has something it could wrongly overwrite.
    top.updateNameServerAddressList("10.0.0.9:1");
    EXPECT_EQ("", top.fetchNSAddr(server.base() + "/nsaddr"));
    // A failed fetch leaves the recorded list alone.
    EXPECT_EQ((std::list<std::string>{"10.0.0.9:1"}), top.getAddressList());
  }
}

TEST_F(TopAddressingTest, FetchWithoutDomainOrServerFails) {
  TopAddressing top("");
  EXPECT_EQ("", top.fetchNSAddr(""));
  EXPECT_EQ("", top.fetchNSAddr("http://127.0.0.1:" + std::to_string(closedPort()) + "/nsaddr"));
  // 99999999 is beyond 65535 and so cannot be a TCP port.
  EXPECT_EQ("", top.fetchNSAddr("http://127.0.0.1:99999999/nsaddr"));
  // A path that would add lines to the request is refused before connecting.
  EXPECT_EQ("", top.fetchNSAddr("http://127.0.0.1:1/a\r\nX-Injected: 1"));
}

TEST_F(TopAddressingTest, SilentServerCannotHangTheCaller) {
  struct Case {
    const char* name;
    std::string reply;
    bool silent;
  };
  // The server falls silent before the status line, within the headers and after the body text. In
  // the last case the text is a valid list, but without the close the client cannot know that it
  // is complete, so the result is still empty.
  const Case cases[] = {
      {"silent after accept", "", true},
      {"status line, then silence", "HTTP/1.1 200 OK\r\n", true},
      {"body never ends", "HTTP/1.1 200 OK\r\n\r\n127.0.0.1:9876", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHttpServer server(c.reply, c.silent);
    TopAddressing top("");
    // The steady clock is not moved by changes to the system time, which could falsify the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("", top.fetchNSAddr(server.base() + "/nsaddr"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The exchange is bounded at 3 s as a whole; allow for slow sanitizer builds.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
  }
}

TEST_F(TopAddressingTest, DeadlineCoversTheWholeExchange) {
  TinyHttpServer server("", true);
  Url url(server.base() + "/nsaddr");
  // A preset value shows whether a failed fetch writes to its output.
  std::string body = "untouched";
  const auto start = std::chrono::steady_clock::now();
  // Calls the exchange directly with a limit of 300 ms. The 5 s allowed below leaves room for a
  // slow machine while still catching a wait without end.
  EXPECT_FALSE(SyncfetchNsAddr(url, body, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ("untouched", body);
  // The request was written before the server went quiet: only the read was cut short.
  EXPECT_EQ(0u, server.request().find("GET /nsaddr HTTP/1.0\r\n"));
}

}  // namespace
}  // namespace ostrevia
