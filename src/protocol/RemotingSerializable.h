// Base of the JSON bodies that a command carries, and the one place that fixes how this
// client writes JSON (frame headers and bodies alike) and reads bodies: compact text with
// members in byte order of their names and a line feed at the end; a lenient reader that
// never throws.
//
// Writers and readers are built once per thread and reused (building one costs more than
// writing a frame header), so every function here may be called from any thread at once.
#ifndef OSTREVIA_PROTOCOL_REMOTINGSERIALIZABLE_H_
#define OSTREVIA_PROTOCOL_REMOTINGSERIALIZABLE_H_

#include <json/json.h>

#include <cstddef>
#include <string>

#include "common/MemoryBlock.h"

namespace ostrevia {

class RemotingSerializable {
 public:
  virtual ~RemotingSerializable() = default;
  virtual void Encode(std::string& outData) = 0;

  // The one writer configuration for every JSON text this client sends: no comments, and
  // text other than '"', '\\' and control characters written as its own bytes. So a
  // group or topic name reaches the broker byte for byte the same in a frame header and in
  // a body. The escaping form would write non-ASCII as \u escapes and replace bytes that
  // are not UTF-8 (swallowing the byte after a broken lead byte), so the name would read
  // differently in the two, or be corrupted.
  static Json::StreamWriterBuilder writerBuilder(const std::string& indentation);

  // {"a":1,"b":[2,3]} followed by "\n", the shape brokers and name servers expect.
  static std::string toCompactString(const Json::Value& value);
  // The same text appended to out, which keeps its capacity from call to call.
  static void appendCompact(const Json::Value& value, std::string& out);

  // Members on their own lines indented by three spaces, " : " between name and value, a
  // line feed after the closing brace. The local offsets file keys queues by this text, so
  // it must stay fixed; Json::Value::toStyledString indents with tabs and is not a substitute.
  static std::string toStyledString(const Json::Value& value);

  // Parses size bytes (no terminator needed). allowNumericKeys accepts bare integers as
  // member names, as name servers write them. Returns false with a reason in errs on
  // malformed input, including input nested too deeply; never throws.
  static bool parseJson(const char* data, size_t size, Json::Value& root, std::string& errs,
                        bool allowNumericKeys = false);

  // A received body that must hold one JSON object: false for a null body, malformed JSON
  // or any other value. Never throws.
  static bool parseObjectBody(const MemoryBlock* body, Json::Value& root);

  // Sets slot to the string value, leaving it alone when it already holds exactly that text:
  // a header tree reused frame after frame then keeps its unchanged strings instead of freeing
  // and copying each one.
  static void assignString(Json::Value& slot, const std::string& value);

  // Member readers that tolerate a missing member or one of the wrong type: "" or 0.
  static std::string getString(const Json::Value& object, const char* key);
  static int getInt(const Json::Value& object, const char* key);
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_REMOTINGSERIALIZABLE_H_
