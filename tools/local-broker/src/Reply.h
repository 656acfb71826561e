#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_REPLY_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_REPLY_H_

// Where the answer to one request goes: the connection it came on, with its opaque. A dropped
// reply (fault injection) and a one-way request send nothing; a garbled one (fault injection)
// writes spoiled bytes in place of the answer frame.

#include <memory>

#include "Command.h"
#include "Connection.h"
#include "Fault.h"

namespace ostrevia {
namespace localbroker {

struct Reply {
  std::shared_ptr<Connection> conn;
  int opaque = 0;
  int version = 0;
  bool oneway = false;
  bool drop = false;
  FaultAction::Garble garble = FaultAction::Garble::kNone;

  static Reply to(const std::shared_ptr<Connection>& conn, const Command& request) {
    Reply r;
    r.conn = conn;
    r.opaque = request.opaque;
    r.version = request.version;
    r.oneway = request.isOneway();
    return r;
  }

  void send(Command response) const {
    if (drop || oneway) return;
    response.opaque = opaque;
    response.version = version;
    response.flag |= FLAG_RESPONSE;
    if (garble != FaultAction::Garble::kNone) {
      conn->sendRaw(garbledAnswer(response.encode(), garble), garble == FaultAction::Garble::kCut);
      return;
    }
    conn->send(response);
  }
};

inline Command errorResponse(int code, const std::string& remark) {
  Command c;
  c.code = code;
  c.remark = remark;
  c.flag = FLAG_RESPONSE;
  return c;
}

inline Command successResponse(std::string body = "") {
  Command c;
  c.code = ResponseCode::SUCCESS;
  c.body = std::move(body);
  return c;
}

// A request that lacks a member it needs; answered with SYSTEM_ERROR.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline std::string requireString(const Command& c, const std::string& key) {
  auto it = c.ext.find(key);
  if (it == c.ext.end()) throw BadRequest("missing header member \"" + key + "\"");
  return it->second;
}

inline std::int64_t requireInt(const Command& c, const std::string& key) {
  if (!c.has(key)) throw BadRequest("missing header member \"" + key + "\"");
  auto v = c.getInt(key);
  if (!v) throw BadRequest("header member \"" + key + "\" is not a number: " + c.get(key));
  return *v;
}

inline std::int64_t optionalInt(const Command& c, const std::string& key, std::int64_t fallback) {
  if (!c.has(key)) return fallback;
  auto v = c.getInt(key);
  if (!v) throw BadRequest("header member \"" + key + "\" is not a number: " + c.get(key));
  return *v;
}

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_REPLY_H_
