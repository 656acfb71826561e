#include "Command.h"

#include <json/json.h>
#include <rapidjson/document.h>

#include <cerrno>
#include <climits>
#include <cstddef>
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

Command Command::decodeTree(const char* data, std::size_t size) {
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
  bool parsed = false;
  try {
    parsed = reader->parse(begin, begin + headerLength, &header, &errors);
  } catch (const std::exception& e) {
    // The reader throws rather than fails on nesting past its depth limit: the same bad frame.
    errors = e.what();
  }
  if (!parsed || !header.isObject()) {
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

namespace {

// The flat parse: values and the parse stack live in arenas on the caller's stack, so a header
// of the usual size costs no heap allocation for its tree.
using Arena = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using FlatDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, Arena, Arena>;
using FlatValue = FlatDocument::ValueType;

// Trailing text after the object is ignored, as the tree reader does; iterative, so nesting
// depth costs no native stack before the shape check sends it to the tree reader.
constexpr unsigned FLAT_PARSE = rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;

// Strings, integers that fit 64 bits, booleans and null read the same in both parsers; for
// reals the two may round or refuse differently, so they go to the tree reader.
bool isFlatScalar(const FlatValue& v) {
  return v.IsString() || v.IsNull() || v.IsBool() || v.IsInt64() || v.IsUint64();
}

std::string flatText(const FlatValue& v) {
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsBool()) return v.GetBool() ? "1" : "0";
  if (v.IsUint64()) return std::to_string(v.GetUint64());
  if (v.IsInt64()) return std::to_string(v.GetInt64());
  return "";
}

// As the tree reader's intMember: an int, an unsigned that fits 32 bits (wrapped), a decimal
// string; anything else 0.
int flatInt(const FlatValue* v) {
  if (v == nullptr) return 0;
  if (v->IsInt64()) {
    const std::int64_t n = v->GetInt64();
    if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
    if (n >= 0 && n <= static_cast<std::int64_t>(UINT_MAX)) return static_cast<int>(static_cast<unsigned>(n));
    return 0;
  }
  if (v->IsString()) return std::atoi(v->GetString());
  return 0;
}

bool named(const FlatValue& name, const char* literal, std::size_t length) {
  return name.GetStringLength() == length && std::memcmp(name.GetString(), literal, length) == 0;
}

}  // namespace

Command Command::decode(const char* data, std::size_t size) {
  if (size < 4) throw FrameError("frame shorter than its header length field");
  const auto headerLength = static_cast<std::uint32_t>(getInt32(data));
  if (headerLength > size - 4) throw FrameError("header length beyond the frame");
  const char* begin = data + 4;

  alignas(std::max_align_t) char valueSpace[8192];
  alignas(std::max_align_t) char stackSpace[4096];
  Arena values(valueSpace, sizeof valueSpace, sizeof valueSpace);
  Arena stack(stackSpace, sizeof stackSpace, sizeof stackSpace);
  FlatDocument header(&values, 1024, &stack);
  header.Parse<FLAT_PARSE>(begin, headerLength);
  if (header.HasParseError() || !header.IsObject()) return decodeTree(data, size);

  // Later members of the same name replace earlier ones, as in the tree.
  const FlatValue* code = nullptr;
  const FlatValue* version = nullptr;
  const FlatValue* opaque = nullptr;
  const FlatValue* flag = nullptr;
  const FlatValue* language = nullptr;
  const FlatValue* remark = nullptr;
  const FlatValue* fields = nullptr;
  for (auto m = header.MemberBegin(); m != header.MemberEnd(); ++m) {
    const FlatValue& name = m->name;
    const FlatValue& value = m->value;
    if (named(name, "extFields", 9)) {
      if (value.IsObject()) {
        for (auto f = value.MemberBegin(); f != value.MemberEnd(); ++f) {
          if (!isFlatScalar(f->value)) return decodeTree(data, size);
        }
      } else if (!isFlatScalar(value)) {
        return decodeTree(data, size);
      }
      fields = &value;
      continue;
    }
    if (!isFlatScalar(value)) return decodeTree(data, size);
    if (named(name, "code", 4)) {
      code = &value;
    } else if (named(name, "version", 7)) {
      version = &value;
    } else if (named(name, "opaque", 6)) {
      opaque = &value;
    } else if (named(name, "flag", 4)) {
      flag = &value;
    } else if (named(name, "language", 8)) {
      language = &value;
    } else if (named(name, "remark", 6)) {
      remark = &value;
    }
  }

  Command c;
  c.code = flatInt(code);
  c.version = flatInt(version);
  c.opaque = flatInt(opaque);
  c.flag = flatInt(flag);
  c.language = language && language->IsString() ? std::string(language->GetString(), language->GetStringLength()) : "";
  if (remark && remark->IsString()) c.remark.assign(remark->GetString(), remark->GetStringLength());
  if (fields && fields->IsObject()) {
    for (auto f = fields->MemberBegin(); f != fields->MemberEnd(); ++f) {
      // Assigned, not inserted: the last of repeated names wins, as in the tree.
      c.ext[std::string(f->name.GetString(), f->name.GetStringLength())] = flatText(f->value);
    }
  }
  c.body.assign(begin + headerLength, size - 4 - headerLength);
  return c;
}

}  // namespace localbroker
}  // namespace ostrevia
