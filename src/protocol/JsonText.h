// Direct writers of the JSON text pieces a frame header is made of, byte for byte as the
// tree writer of RemotingSerializable writes them: strings quoted with '"', '\\' and the
// control characters escaped (\b \f \n \r \t, the others as \u00xx in lower-case hex),
// every other byte, UTF-8 or not, as itself; integers in decimal.
#ifndef OSTREVIA_PROTOCOL_JSONTEXT_H_
#define OSTREVIA_PROTOCOL_JSONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrevia {
namespace jsontext {

void appendQuoted(std::string& out, const char* data, size_t size);
inline void appendQuoted(std::string& out, const std::string& text) { appendQuoted(out, text.data(), text.size()); }
void appendInt(std::string& out, int64_t value);

}  // namespace jsontext
}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_JSONTEXT_H_
