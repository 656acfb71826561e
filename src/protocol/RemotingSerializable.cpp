#include "protocol/RemotingSerializable.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace ostrevia {

Json::StreamWriterBuilder RemotingSerializable::writerBuilder(const std::string& indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = true;
  return builder;
}

std::string RemotingSerializable::toCompactString(const Json::Value& value) {
  return Json::writeString(writerBuilder(""), value) + "\n";
}

std::string RemotingSerializable::toStyledString(const Json::Value& value) {
  return Json::writeString(writerBuilder("   "), value) + "\n";
}

bool RemotingSerializable::parseJson(const char* data, size_t size, Json::Value& root, std::string& errs,
                                     bool allowNumericKeys) {
  errs.clear();
  if (data == nullptr || size == 0) {
    errs = "empty body";
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["allowNumericKeys"] = allowNumericKeys;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(data, data + size, &root, &errs);
  } catch (const std::exception& e) {
    // The reader throws rather than reports when nesting exceeds its stack limit.
    errs = e.what();
    return false;
  }
}

bool RemotingSerializable::parseObjectBody(const MemoryBlock* body, Json::Value& root) {
  std::string errs;
  return body != nullptr &&
         parseJson(body->getData(), static_cast<size_t>(std::max(body->getSize(), 0)), root, errs) &&
         root.isObject();
}

std::string RemotingSerializable::getString(const Json::Value& object, const char* key) {
  if (!object.isObject()) {
    return std::string();
  }
  const Json::Value& member = object[key];
  return member.isString() ? member.asString() : std::string();
}

int RemotingSerializable::getInt(const Json::Value& object, const char* key) {
  if (!object.isObject()) {
    return 0;
  }
  const Json::Value& member = object[key];
  return member.isInt() ? member.asInt() : 0;
}

}  // namespace ostrevia
