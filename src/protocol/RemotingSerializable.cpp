/*
 * Writes and reads JSON text through jsoncpp writers and readers that each thread builds on first
 * use and then keeps, so no lock is needed. A write runs from the value through the thread's
 * writer into a stream whose buffer appends straight to the caller's string. A parse picks one of
 * two readers and turns reported errors and exceptions alike into false plus a text. The member
 * readers check types before converting.
 */
#include "protocol/RemotingSerializable.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <streambuf>

namespace ostrevia {

namespace {

// A stream buffer that appends to a string the caller owns, so writing needs no copy out of
// a string stream.
class AppendBuffer : public std::streambuf {
 public:
  void target(std::string* out) { m_out = out; }

 protected:
  // No put area is ever set, so each character written singly lands here. The result must differ
  // from eof, which the stream would take as a failed write.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      m_out->push_back(static_cast<char>(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    m_out->append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string* m_out = nullptr;
};

// One writer of a configuration and its stream, per thread: a writer keeps state only for
// the duration of one write.
struct ThreadWriter {
  explicit ThreadWriter(const std::string& indentation)
      : writer(RemotingSerializable::writerBuilder(indentation).newStreamWriter()), stream(&buffer) {}

  void append(const Json::Value& value, std::string& out) {
    buffer.target(&out);
    // An error bit left by an earlier write would make the stream drop all later output on this
    // thread.
    stream.clear();
    writer->write(value, &stream);
    buffer.target(nullptr);
    out.push_back('\n');
  }

  std::unique_ptr<Json::StreamWriter> writer;
  // Must stay declared before stream, which holds its address: members are built in this order and
  // destroyed in reverse.
  AppendBuffer buffer;
  std::ostream stream;
};

ThreadWriter& compactWriter() {
  thread_local ThreadWriter writer("");
  return writer;
}

ThreadWriter& styledWriter() {
  thread_local ThreadWriter writer("   ");
  return writer;
}

// A reader resets all its state at the start of every parse, so one per thread and
// configuration serves every call.
Json::CharReader& threadReader(bool allowNumericKeys) {
  struct Readers {
    Readers() {
      Json::CharReaderBuilder plain;
      plain["allowNumericKeys"] = false;
      lenient.reset(plain.newCharReader());
      Json::CharReaderBuilder numeric;
      numeric["allowNumericKeys"] = true;
      numericKeys.reset(numeric.newCharReader());
    }
    std::unique_ptr<Json::CharReader> lenient;
    std::unique_ptr<Json::CharReader> numericKeys;
  };
  thread_local Readers readers;
  return allowNumericKeys ? *readers.numericKeys : *readers.lenient;
}

}  // namespace

Json::StreamWriterBuilder RemotingSerializable::writerBuilder(const std::string& indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = true;
  return builder;
}

std::string RemotingSerializable::toCompactString(const Json::Value& value) {
  std::string out;
  compactWriter().append(value, out);
  return out;
}

void RemotingSerializable::appendCompact(const Json::Value& value, std::string& out) {
  compactWriter().append(value, out);
}

std::string RemotingSerializable::toStyledString(const Json::Value& value) {
  std::string out;
  styledWriter().append(value, out);
  return out;
}

// Null or empty input returns before the reader runs and leaves root as it was.
bool RemotingSerializable::parseJson(const char* data, size_t size, Json::Value& root, std::string& errs,
                                     bool allowNumericKeys) {
  errs.clear();
  if (data == nullptr || size == 0) {
    errs = "empty body";
    return false;
  }
  try {
    return threadReader(allowNumericKeys).parse(data, data + size, &root, &errs);
  } catch (const std::exception& e) {
    // The reader throws rather than reports when nesting exceeds its stack limit.
    errs = e.what();
    return false;
  }
}

bool RemotingSerializable::parseObjectBody(const MemoryBlock* body, Json::Value& root) {
  std::string errs;
  // The null test must come first. A negative size is raised to 0 and so fails as an empty body;
  // cast directly, -1 would become a huge length.
  return body != nullptr &&
         parseJson(body->getData(), static_cast<size_t>(std::max(body->getSize(), 0)), root, errs) &&
         root.isObject();
}

void RemotingSerializable::assignString(Json::Value& slot, const std::string& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  // Lengths are compared before bytes, so memcmp never reads past the shorter text, and embedded
  // zero bytes count like any others.
  if (slot.isString() && slot.getString(&begin, &end) && static_cast<size_t>(end - begin) == value.size() &&
      std::memcmp(begin, value.data(), value.size()) == 0) {
    return;
  }
  slot = value;
}

std::string RemotingSerializable::getString(const Json::Value& object, const char* key) {
  // Indexing a value that is neither an object nor null is an error in jsoncpp, hence this test
  // first. The const lookup below yields a null value for a missing member and inserts nothing.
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
  // isInt also checks the range, so asInt cannot fail here: 3000000000 reads as 0.
  return member.isInt() ? member.asInt() : 0;
}

}  // namespace ostrevia
