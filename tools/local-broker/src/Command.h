#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_COMMAND_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_COMMAND_H_

// The broker side's own frame codec: a command is a JSON header plus an opaque body, framed as
// [4 total length][4 header length][header][body], all lengths big-endian. Kept apart from the
// client library's codec on purpose, so that each can catch the other's encoding faults.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrevia {
namespace localbroker {

// Codes the peers exchange.
namespace RequestCode {
constexpr int SEND_MESSAGE = 10;
constexpr int PULL_MESSAGE = 11;
constexpr int QUERY_CONSUMER_OFFSET = 14;
constexpr int UPDATE_CONSUMER_OFFSET = 15;
constexpr int CREATE_TOPIC = 17;
constexpr int SEARCH_OFFSET = 29;
constexpr int GET_MAX_OFFSET = 30;
constexpr int GET_MIN_OFFSET = 31;
constexpr int GET_EARLIEST_MSG_STORETIME = 32;
constexpr int VIEW_MESSAGE = 33;
constexpr int HEARTBEAT = 34;
constexpr int UNREGISTER_CLIENT = 35;
constexpr int CONSUMER_SEND_MESSAGE_BACK = 36;
constexpr int GET_CONSUMER_ID_LIST_BY_GROUP = 38;
constexpr int NOTIFY_CONSUMER_IDS_CHANGED = 40;
constexpr int LOCK_BATCH_MQ = 41;
constexpr int UNLOCK_BATCH_MQ = 42;
constexpr int GET_TOPIC_ROUTE_INFO = 105;
constexpr int GET_TOPIC_LIST = 206;
constexpr int RESET_OFFSET = 220;
constexpr int GET_CONSUMER_RUNNING_INFO = 307;
}  // namespace RequestCode

namespace ResponseCode {
constexpr int SUCCESS = 0;
constexpr int SYSTEM_ERROR = 1;
constexpr int SYSTEM_BUSY = 2;
constexpr int REQUEST_CODE_NOT_SUPPORTED = 3;
constexpr int MESSAGE_ILLEGAL = 13;
constexpr int SERVICE_NOT_AVAILABLE = 14;
constexpr int NO_PERMISSION = 16;
constexpr int TOPIC_NOT_EXIST = 17;
constexpr int PULL_NOT_FOUND = 19;
constexpr int PULL_NO_MATCHED_MSG = 20;
constexpr int PULL_OFFSET_MOVED = 21;
constexpr int QUERY_NOT_FOUND = 22;
}  // namespace ResponseCode

constexpr int FLAG_RESPONSE = 1;
constexpr int FLAG_ONEWAY = 2;

// A malformed frame or header: the connection that sent it is closed.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Command {
  int code = 0;
  std::string language = "CPP";
  int version = 0;
  int opaque = 0;
  int flag = 0;
  std::string remark;
  // Extension members as text: strings as sent, numbers in decimal, booleans as "1"/"0".
  std::map<std::string, std::string> ext;
  std::string body;

  bool isResponse() const { return (flag & FLAG_RESPONSE) != 0; }
  bool isOneway() const { return (flag & FLAG_ONEWAY) != 0; }

  bool has(const std::string& key) const { return ext.count(key) != 0; }
  std::string get(const std::string& key) const;
  // Integer members; nullopt when absent or not a decimal number.
  std::optional<std::int64_t> getInt(const std::string& key) const;

  // A response to this request, with the request's opaque.
  Command makeResponse(int responseCode, const std::string& responseRemark = "") const;

  // The whole frame including the total-length prefix. Extension values are written as JSON strings.
  std::string encode() const;
  // Decodes a frame without its total-length prefix. Throws FrameError. A flat header (scalar
  // members, "extFields" of scalars) is read with a small parser into a stack arena; anything
  // else, or anything that parser refuses, is read by decodeTree, so both accept the same.
  static Command decode(const char* data, std::size_t size);
  // The same through a full JSON tree: the reference decode and the fallback of decode.
  static Command decodeTree(const char* data, std::size_t size);
};

void putInt32(std::string& out, std::int32_t v);
void putInt64(std::string& out, std::int64_t v);
void putInt16(std::string& out, std::int16_t v);
std::int32_t getInt32(const char* p);
std::int64_t getInt64(const char* p);

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_COMMAND_H_
