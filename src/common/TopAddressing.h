// Fetches the name server list over HTTP from an address service (the client's name server
// domain). Each fetch is one blocking HTTP/1.0 GET on the caller's thread with its own Asio
// service, socket and timer; no connection is kept. m_lock guards m_addrs only.
#ifndef OSTREVIA_COMMON_TOPADDRESSING_H_
#define OSTREVIA_COMMON_TOPADDRESSING_H_

#include <list>
#include <mutex>
#include <string>

namespace ostrevia {

// A URL split into its five parts; all empty until parse fills them.
class Url {
 public:
  explicit Url(const std::string& url);
  void parse(const std::string& url);

  std::string m_protocol;
  std::string m_host;
  std::string m_port;
  std::string m_path;
  std::string m_query;
};

// The whole exchange (resolve, connect, write, read) runs under one deadline.
const int NS_FETCH_TIMEOUT_MILLIS = 3000;
// Upper bound on what the address service may send back (status line, headers and body).
const size_t NS_FETCH_MAX_RESPONSE_BYTES = 64 * 1024;

// One HTTP/1.0 GET of url's path. True when a 200 response was read completely within the
// deadline; the body is then in out. Never throws.
bool SyncfetchNsAddr(const Url& url, std::string& out, int timeoutMillis = NS_FETCH_TIMEOUT_MILLIS);

// True when text is a ";"-separated list of host:port items (blanks around items allowed,
// empty items ignored, at least one item), each host made of letters, digits, '.', '-'
// and '_', each port a decimal number from 1 to 65535.
bool isValidNameServerList(const std::string& text);

class TopAddressing {
 public:
  explicit TopAddressing(std::string unitName);
  virtual ~TopAddressing();

  TopAddressing(const TopAddressing&) = delete;
  TopAddressing& operator=(const TopAddressing&) = delete;

  // The fetched list ("host:port;host:port"), or "" on any failure.
  std::string fetchNSAddr(const std::string& NSDomain);

  // Records the host:port items of adds, trimmed and without duplicates.
  void updateNameServerAddressList(const std::string& adds);

  // The text cut before its first line break.
  std::string clearNewLine(const std::string& str);

  // The list last recorded by updateNameServerAddressList.
  std::list<std::string> getAddressList();

 private:
  std::mutex m_lock;
  std::list<std::string> m_addrs;
  std::string m_unitName;
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_TOPADDRESSING_H_
