#include "protocol/JsonText.h"

namespace ostrevia {
namespace jsontext {

void appendQuoted(std::string& out, const char* data, size_t size) {
  static const char HEX[] = "0123456789abcdef";
  out.push_back('"');
  const char* runStart = data;
  const char* end = data + size;
  for (const char* c = data; c != end; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      continue;
    }
    out.append(runStart, static_cast<size_t>(c - runStart));
    runStart = c + 1;
    switch (byte) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0xF]};
        out.append(escape, sizeof(escape));
        break;
      }
    }
  }
  out.append(runStart, static_cast<size_t>(end - runStart));
  out.push_back('"');
}

void appendInt(std::string& out, int64_t value) {
  char digits[24];
  char* p = digits + sizeof(digits);
  // Negated as unsigned, so the smallest value needs no special case.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    *--p = '-';
  }
  out.append(p, static_cast<size_t>(digits + sizeof(digits) - p));
}

}  // namespace jsontext
}  // namespace ostrevia
