#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERRULES_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERRULES_H_

// The broker's rules on names, records and subscription expressions, and its JSON helpers.

#include <json/json.h>

#include <cstddef>
#include <set>
#include <string>

namespace ostrevia {
namespace localbroker {

constexpr const char* DEFAULT_TOPIC = "TBW102";
constexpr const char* RETRY_PREFIX = "%RETRY%";
constexpr const char* DLQ_PREFIX = "%DLQ%";
// A stored record writes the topic length in one signed byte and the properties length in a
// signed 16-bit integer: anything longer cannot be decoded by a client.
constexpr std::size_t MAX_TOPIC_LENGTH = 127;
constexpr std::size_t MAX_PROPERTIES_LENGTH = 32767;

bool validTopicName(const std::string& topic);
// Why a record of this topic and these properties cannot be stored; "" when it can.
std::string recordLimitError(const std::string& topic, const std::string& properties);

// The tags of a subscription expression, split as clients split it: at "||", scanning from the
// first character that is not a "|", each piece trimmed of spaces, empty pieces skipped.
// "*" or "" subscribe everything (an empty set).
std::set<std::string> parseTagExpression(const std::string& expression);

std::string compactJson(const Json::Value& v);
// A JSON object from a request body; false when the body is empty or not an object.
bool parseBody(const std::string& body, Json::Value& out);

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERRULES_H_
