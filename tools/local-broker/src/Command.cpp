#include "Command.h"

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace ostrevia {
namespace localbroker {

void putInt32(std::string& out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  out.append(b, 4);
}

void putInt64(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  putInt32(out, static_cast<std::int32_t>(u >> 32));
  putInt32(out, static_cast<std::int32_t>(u & 0xFFFFFFFFu));
}

void putInt16(std::string& out, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  const char b[2] = {static_cast<char>(u >> 8), static_cast<char>(u)};
  out.append(b, 2);
}

std::int32_t getInt32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::int32_t>((std::uint32_t(u[0]) << 24) | (std::uint32_t(u[1]) << 16) |
                                   (std::uint32_t(u[2]) << 8) | std::uint32_t(u[3]));
}

std::int64_t getInt64(const char* p) {
  const auto hi = static_cast<std::uint32_t>(getInt32(p));
  const auto lo = static_cast<std::uint32_t>(getInt32(p + 4));
  return static_cast<std::int64_t>((std::uint64_t(hi) << 32) | lo);
}

std::string Command::get(const std::string& key) const {
  auto it = ext.find(key);
  return it == ext.end() ? std::string() : it->second;
}

std::optional<std::int64_t> Command::getInt(const std::string& key) const {
  auto it = ext.find(key);
  if (it == ext.end() || it->second.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  if (errno != 0 || end == it->second.c_str() || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(v);
}

Command Command::makeResponse(int responseCode, const std::string& responseRemark) const {
  Command r;
  r.code = responseCode;
  r.version = version;
  r.opaque = opaque;
  r.flag = FLAG_RESPONSE;
  r.remark = responseRemark;
  return r;
}

std::string Command::encode() const {
  // Written by hand, members in byte order of their names: a header is a handful of scalars,
  // and a general JSON writer would cost more than everything else a send does.
  std::string text = "{\"code\":" + std::to_string(code);
  if (!ext.empty()) {
    text += ",\"extFields\":{";
    bool first = true;
    for (const auto& kv : ext) {
      if (!first) text += ",";
      first = false;
      text += Json::valueToQuotedString(kv.first.c_str());
      text += ":";
      text += Json::valueToQuotedString(kv.second.c_str());
    }
    text += "}";
  }
  text += ",\"flag\":" + std::to_string(flag);
  text += ",\"language\":" + Json::valueToQuotedString(language.c_str());
  text += ",\"opaque\":" + std::to_string(opaque);
  // Peers leave an empty remark out; clients must read a missing one as "".
  if (!remark.empty()) text += ",\"remark\":" + Json::valueToQuotedString(remark.c_str());
  text += ",\"version\":" + std::to_string(version) + "}";

  std::string frame;
  frame.reserve(8 + text.size() + body.size());
  putInt32(frame, static_cast<std::int32_t>(4 + text.size() + body.size()));
  putInt32(frame, static_cast<std::int32_t>(text.size()));
  frame += text;
  frame += body;
  return frame;
}

namespace {

std::string memberText(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      return "";
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      v.getString(&begin, &end);
      return std::string(begin, end);
    }
    case Json::intValue:
      return std::to_string(v.asLargestInt());
    case Json::uintValue:
      return std::to_string(v.asLargestUInt());
    case Json::realValue: {
      std::ostringstream s;
      s << v.asDouble();
      return s.str();
    }
    case Json::booleanValue:
      return v.asBool() ? "1" : "0";
    default: {
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "";
      return Json::writeString(builder, v);
    }
  }
}

// A member of the header, or null when absent; looked up without adding it.
const Json::Value* member(const Json::Value& header, const char* name) {
  return header.find(name, name + std::strlen(name));
}

int intMember(const Json::Value& header, const char* name) {
  const Json::Value* v = member(header, name);
  if (!v) return 0;
  if (v->isInt()) return v->asInt();
  if (v->isUInt()) return static_cast<int>(v->asUInt());
  if (v->isString()) return std::atoi(v->asCString());
  return 0;
}

}  // namespace

Command Command::decode(const char* data, std::size_t size) {
  if (size < 4) throw FrameError("frame shorter than its header length field");
  const auto headerLength = static_cast<std::uint32_t>(getInt32(data));
  if (headerLength > size - 4) throw FrameError("header length beyond the frame");

  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    // Built once per thread. Peers write no comments and no duplicate members: not looking for
    // them saves a pass over every token.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["rejectDupKeys"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value header;
  std::string errors;
  const char* begin = data + 4;
  if (!reader->parse(begin, begin + headerLength, &header, &errors) || !header.isObject()) {
    throw FrameError("header is not a JSON object: " + errors);
  }

  Command c;
  c.code = intMember(header, "code");
  c.version = intMember(header, "version");
  c.opaque = intMember(header, "opaque");
  c.flag = intMember(header, "flag");
  const Json::Value* language = member(header, "language");
  c.language = language && language->isString() ? language->asString() : "";
  const Json::Value* remark = member(header, "remark");
  if (remark && remark->isString()) c.remark = remark->asString();
  const Json::Value* fields = member(header, "extFields");
  if (fields && fields->isObject()) {
    // Members come in name order, as the map keeps them: each goes in at the end, no copy of
    // the member name list.
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      c.ext.emplace_hint(c.ext.end(), std::string(name, end), memberText(*it));
    }
  }
  c.body.assign(begin + headerLength, size - 4 - headerLength);
  return c;
}

}  // namespace localbroker
}  // namespace ostrevia
