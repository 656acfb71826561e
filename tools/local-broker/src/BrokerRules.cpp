/*
 * Checks names and record sizes, splits tag expressions and converts JSON for the broker. The
 * functions keep no state between calls and report bad input through their return value, leaving
 * it to the caller to throw or answer.
 */
#include "BrokerRules.h"

#include <algorithm>
#include <memory>

namespace ostrevia {
namespace localbroker {

// A name of 127 bytes passes and one of 128 fails. "%" is allowed, which the retry and dead-letter
// prefixes need.
bool validTopicName(const std::string& topic) {
  if (topic.empty() || topic.size() > MAX_TOPIC_LENGTH) return false;
  return std::all_of(topic.begin(), topic.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '%' || c == '|' || c == '.';
  });
}

// Checks lengths only, the topic first; characters are validTopicName()'s concern.
std::string recordLimitError(const std::string& topic, const std::string& properties) {
  if (topic.size() > MAX_TOPIC_LENGTH) {
    return "the topic[" + topic + "] is longer than " + std::to_string(MAX_TOPIC_LENGTH) + " bytes";
  }
  if (properties.size() > MAX_PROPERTIES_LENGTH) {
    return "the message properties are longer than " + std::to_string(MAX_PROPERTIES_LENGTH) + " bytes";
  }
  return "";
}

namespace {
// Strips spaces only; tabs and line breaks stay.
std::string trimSpaces(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}
}  // namespace

std::set<std::string> parseTagExpression(const std::string& expression) {
  std::set<std::string> tags;
  if (expression.empty() || expression == "*") return tags;
  static const std::string separator = "||";
  // Clients skip the leading "|" characters, not only a leading "||": "|A" subscribes "A".
  std::size_t at = expression.find_first_not_of('|');
  // An expression of bars alone starts at npos and gives the empty set, the same result as "*".
  while (at != std::string::npos && at < expression.size()) {
    // For "A || B" the separator is at 2, giving "A"; the scan resumes at 4 and yields "B". In
    // "A|||B" the second tag is "|B", as only the first scan skips single bars.
    const std::size_t end = expression.find(separator, at);
    const std::string tag = trimSpaces(expression.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (!tag.empty()) tags.insert(tag);
    if (end == std::string::npos) break;
    at = end + separator.size();
  }
  return tags;
}

std::string compactJson(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

// out may be overwritten even on false: "[1]" parses but is not an object.
bool parseBody(const std::string& body, Json::Value& out) {
  if (body.empty()) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(body.data(), body.data() + body.size(), &out, &errors) && out.isObject();
}

}  // namespace localbroker
}  // namespace ostrevia
