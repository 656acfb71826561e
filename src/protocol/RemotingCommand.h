// One request or response of the remoting protocol: scalar fields, the JSON header that
// carries them, the signing extension fields, an optional typed header and a binary body.
// Frame on the wire: 4-byte big-endian total length L (bytes after it), 4-byte big-endian
// header length H, H bytes of compact JSON ending in a line feed, L - 4 - H body bytes.
//
// A command is used by one thread at a time. The only shared state is the request-number
// counter s_seqNumber, guarded by the process-wide mutex m_clock.
#ifndef OSTREVIA_PROTOCOL_REMOTINGCOMMAND_H_
#define OSTREVIA_PROTOCOL_REMOTINGCOMMAND_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/MemoryBlock.h"
#include "protocol/CommandHeader.h"

namespace ostrevia {

class RemotingCommand {
 public:
  // A request: language "CPP", the current protocol version, flag 0, remark "" and the
  // next request number as opaque. Takes ownership of header (may be null).
  explicit RemotingCommand(int code, CommandHeader* header = nullptr);
  // A command from given values, drawing no request number: decoded commands and the
  // responses built for broker requests. Takes ownership of header (may be null).
  RemotingCommand(int code, const std::string& language, int version, int opaque, int flag,
                  const std::string& remark, CommandHeader* header);
  virtual ~RemotingCommand();

  // Owns its typed header: not copyable.
  RemotingCommand(const RemotingCommand&) = delete;
  RemotingCommand& operator=(const RemotingCommand&) = delete;

  // Rebuilds m_head (length prefix and JSON header) from the current fields, the typed
  // header and the signing fields. Call after the last change, before sending m_head
  // followed by m_body.
  void Encode();
  // The same bytes written through a JSON tree: the reference the direct writer is checked
  // against, and the writer for headers that fill "extFields" only through Encode.
  void EncodeWithJsonTree();

  // A command from a received frame without its 4-byte total length. The caller owns the
  // result. A header that is not a JSON object, or whose length runs past the frame,
  // raises MQClientException "conn't parse json" (code -1).
  static RemotingCommand* Decode(const MemoryBlock& frame);
  // The same from size bytes at data, which stay the caller's (the body is copied).
  static RemotingCommand* Decode(const char* data, size_t size);

  // Types the received "extFields" by the request code this command answers (or its own
  // code for requests from brokers). Unknown codes and malformed members leave no typed
  // header; never throws.
  void SetExtHeader(int requestCode);

  const MemoryBlock* GetHead() const { return &m_head; }
  // The body as a block; a body set by SetBodyRef is copied into it on the first call.
  const MemoryBlock* GetBody() const;
  void SetBody(const char* data, int length);
  void SetBody(MemoryBlock&& body);
  // Frames and signs body's bytes where they lie, without a copy: the frame body and the
  // text the signing hook reads at once. body must stay alive and unchanged until the
  // command is encoded, signed and sent; any other SetBody or setMsgBody ends the reference.
  void SetBodyRef(const std::string& body);
  // The bytes that follow the header on the wire.
  const char* bodyData() const;
  size_t bodySize() const;

  // The text copy of the body that the signing hook reads; set it with the same bytes.
  void setMsgBody(const std::string& body) {
    m_msgBody = body;
    m_msgBodyRef = nullptr;
  }
  void setMsgBody(std::string&& body) {
    m_msgBody = std::move(body);
    m_msgBodyRef = nullptr;
  }
  const std::string& getMsgBody() const { return m_msgBodyRef != nullptr ? *m_msgBodyRef : m_msgBody; }

  void addExtField(const std::string& key, const std::string& value) { m_extFields[key] = value; }
  const std::map<std::string, std::string>& getExtFields() const { return m_extFields; }

  void markResponseType() { m_flag |= RPC_TYPE_RESPONSE; }
  bool isResponseType() const { return (m_flag & RPC_TYPE_RESPONSE) != 0; }
  void markOnewayRPC() { m_flag |= RPC_ONEWAY; }
  bool isOnewayRPC() const { return (m_flag & RPC_ONEWAY) != 0; }

  void setCode(int code) { m_code = code; }
  int getCode() const { return m_code; }
  void setOpaque(int opaque) { m_opaque = opaque; }
  int getOpaque() const { return m_opaque; }
  int getFlag() const { return m_flag; }
  int getVersion() const { return m_version; }
  const std::string& getLanguage() const { return m_language; }
  void setRemark(const std::string& remark) { m_remark = remark; }
  std::string getRemark() const { return m_remark; }
  CommandHeader* getCommandHeader() const { return m_commandHeader; }
  // The whole header as a JSON tree; a decoded header is parsed into it on the first call
  // (decoding itself reads the header without a tree).
  void setParsedJson(const Json::Value& json);
  const Json::Value& getParsedJson() const;
  // The received "extFields", as SetExtHeader types them.
  const ExtFieldSet& getExtFieldSet() const { return m_received; }

  // Sets the counter the next request number is drawn from, so that tests reach the
  // wrap-around without 2^31 requests.
  static void setSeqNumberForTest(int32_t next);

  static const int RPC_TYPE_RESPONSE = 1;  // flag bit 0
  static const int RPC_ONEWAY = 2;         // flag bit 1

 private:
  static int32_t nextOpaque();
  static std::string& startFrame();
  // Reads the header text without a tree; false for anything it does not read the way the
  // tree reader would (the caller then parses with that reader).
  bool readHeader(const char* text, size_t size);
  void readTree(const Json::Value& root);
  void finishFrame(std::string& frame);
  // The signing field of that name, "" when it was never set.
  const std::string& extField(const std::string& key) const;

  int m_code;
  std::string m_language;
  int m_version;
  int m_opaque;
  int m_flag;
  std::string m_remark;
  std::string m_msgBody;
  std::map<std::string, std::string> m_extFields;
  MemoryBlock m_head;
  mutable MemoryBlock m_body;
  const std::string* m_bodyRef = nullptr;     // the frame body when set by SetBodyRef
  const std::string* m_msgBodyRef = nullptr;  // the signed text when set by SetBodyRef
  mutable Json::Value m_parsedJson;
  mutable std::string m_headerText;  // a decoded header not yet parsed into m_parsedJson
  ExtFieldSet m_received;
  CommandHeader* m_commandHeader;  // owned

  static int32_t s_seqNumber;
  static std::mutex m_clock;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_REMOTINGCOMMAND_H_
