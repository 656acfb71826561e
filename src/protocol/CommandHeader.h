// Typed headers: the scalar parameters of each request and response kind, carried in the
// "extFields" object of a command's JSON header. Each header lists its members once, in
// `template <class V> void fields(V& visit)` as visit("name", member) calls; the JSON
// writer (Encode), the decoder (static Decode; the caller owns the result) and the
// signing-field collector (SetDeclaredFieldOfCommandHeader, which never overwrites a key
// already present) all walk that one list, in its order.
//
// JSON forms: strings as strings, 32-bit numbers as numbers, 64-bit numbers as strings of
// decimal text, booleans as booleans. Peers send every extension value as a string; a
// decoder ignores members that are not strings. A 64-bit member whose text is not a
// decimal number makes its decoder throw MQClientException.
//
// Plain records, used by one thread at a time.
#ifndef OSTREVIA_PROTOCOL_COMMANDHEADER_H_
#define OSTREVIA_PROTOCOL_COMMANDHEADER_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrevia {

// The fields a request signature covers, as (name, text) in the order declared, gathered
// without a map: string members are referred to, not copied, so the list is valid only
// while the header it was filled from is unchanged. The signer sorts it.
class SigningFieldList {
 public:
  // name must outlive the list (the literals of the fields() lists do).
  void addLiteral(const char* name, const std::string& value) { m_entries.push_back(Entry{name, {}, &value, {}}); }
  void addLiteral(const char* name, std::string&& value) {
    m_entries.push_back(Entry{name, {}, nullptr, std::move(value)});
  }
  void addCopy(const std::string& name, const std::string& value) {
    m_entries.push_back(Entry{nullptr, name, nullptr, value});
  }
  void clear() { m_entries.clear(); }
  size_t size() const { return m_entries.size(); }
  const char* name(size_t i) const {
    const Entry& e = m_entries[i];
    return e.literalName != nullptr ? e.literalName : e.ownedName.c_str();
  }
  const std::string& value(size_t i) const {
    const Entry& e = m_entries[i];
    return e.valueRef != nullptr ? *e.valueRef : e.ownedValue;
  }

 private:
  struct Entry {
    const char* literalName;
    std::string ownedName;
    const std::string* valueRef;
    std::string ownedValue;
  };
  std::vector<Entry> m_entries;
};

// A sent header's members as the frame writer takes them, gathered without a JSON tree:
// strings are referred to, not copied (valid while the header is unchanged), numbers are
// kept as they are, 64-bit numbers as their decimal text. The writer orders them by name.
class HeaderFieldSink {
 public:
  enum Kind { TEXT, NUMBER, BOOLEAN };
  struct Field {
    const char* name;  // a literal of a fields() list, or one that outlives the sink
    Kind kind;
    const std::string* text;  // TEXT referring to a member; null when the text is in digits
    int64_t number;
    char digits[24];
    size_t digitCount;
  };

  void operator()(const char* name, const std::string& value) { push(name, TEXT).text = &value; }
  void operator()(const char* name, int value) { push(name, NUMBER).number = value; }
  void operator()(const char* name, int64_t value);  // as decimal text
  void operator()(const char* name, bool value) { push(name, BOOLEAN).number = value ? 1 : 0; }

  void clear() { m_fields.clear(); }
  // Byte order of the names; of members of one name, the one given last.
  void sortByName();
  size_t size() const { return m_fields.size(); }
  const Field& operator[](size_t i) const { return m_fields[i]; }

 private:
  Field& push(const char* name, Kind kind) {
    m_fields.push_back(Field{name, kind, nullptr, 0, {}, 0});
    return m_fields.back();
  }
  std::vector<Field> m_fields;
};

// The "extFields" object of a received header, read without a JSON tree: whether it was
// absent (or null), an object or anything else, and its members, the text of string members
// kept. Of members of one name the last counts, as in a parsed object.
class ExtFieldSet {
 public:
  enum State { ABSENT, OBJECT, OTHER };
  State state() const { return m_state; }
  void reset(State state) {
    m_state = state;
    m_members.clear();
  }
  // A member that is not a string is recorded by name only: it hides an earlier string.
  void set(const char* name, size_t nameLength, bool isString, const char* text, size_t textLength);
  // The text of the string member of that name, null when absent or not a string.
  const std::string* find(const char* name) const;
  size_t size() const { return m_members.size(); }

 private:
  struct Member {
    std::string name;
    bool isString;
    std::string text;
  };
  State m_state = ABSENT;
  std::vector<Member> m_members;
};

class CommandHeader {
 public:
  virtual ~CommandHeader() = default;
  virtual void Encode(Json::Value& /*extFields*/) {}
  virtual void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& /*fields*/) {}
  // The same fields as SetDeclaredFieldOfCommandHeader, in declaration order and with
  // duplicates left in (the signer keeps the first of a name). The base goes through that
  // map, so a header that declares its fields only there is signed the same.
  virtual void declareSigningFields(SigningFieldList& fields);
  // True when Encode always writes the same member names for every object of this class, so
  // an encoder may overwrite the members a previous header of the class left.
  virtual bool hasFixedFields() const { return false; }
  // Hands every member to the frame writer, as Encode would write it, and returns true; a
  // header that writes "extFields" only through Encode returns false (the default), and its
  // frame is written through a JSON tree.
  virtual bool writeFields(HeaderFieldSink& /*sink*/) { return false; }

 protected:
  // The three walkers of a member list. Each takes every member type, so the wire form
  // of a type is decided here once and not per header.

  // Writes into "extFields", replacing a member of the same name.
  class FieldEncoder {
   public:
    explicit FieldEncoder(Json::Value& extFields) : m_extFields(extFields) {}
    void operator()(const char* name, const std::string& value);
    void operator()(const char* name, int value);
    void operator()(const char* name, int64_t value);  // as decimal text
    void operator()(const char* name, bool value);

   private:
    Json::Value& m_extFields;
  };

  // Reads string members only; anything else, or an absent member, keeps the default.
  // Throws MQClientException when "extFields" is not an object or 64-bit text is not
  // a decimal number.
  class FieldDecoder {
   public:
    explicit FieldDecoder(const Json::Value& extFields);
    explicit FieldDecoder(const ExtFieldSet& extFields);
    void operator()(const char* name, std::string& value);
    void operator()(const char* name, int& value);
    void operator()(const char* name, int64_t& value);
    void operator()(const char* name, bool& value);

   private:
    // The text of the string member of that name; false when absent or not a string.
    bool text(const char* name, std::string& out) const;
    const Json::Value* m_json = nullptr;
    const ExtFieldSet* m_set = nullptr;
  };

  // Lists every member for the request signature, as FieldDeclarer does, into a list.
  class SigningFieldDeclarer {
   public:
    explicit SigningFieldDeclarer(SigningFieldList& fields) : m_fields(fields) {}
    void operator()(const char* name, const std::string& value) { m_fields.addLiteral(name, value); }
    void operator()(const char* name, int value) { m_fields.addLiteral(name, std::to_string(value)); }
    void operator()(const char* name, int64_t value) { m_fields.addLiteral(name, std::to_string(value)); }
    void operator()(const char* name, bool value) { m_fields.addLiteral(name, std::string(value ? "1" : "0")); }

   private:
    SigningFieldList& m_fields;
  };

  // Lists every member as text for the request signature; booleans as "1" or "0".
  class FieldDeclarer {
   public:
    explicit FieldDeclarer(std::map<std::string, std::string>& fields) : m_fields(fields) {}
    void operator()(const char* name, const std::string& value);
    void operator()(const char* name, int value);
    void operator()(const char* name, int64_t value);
    void operator()(const char* name, bool value);

   private:
    std::map<std::string, std::string>& m_fields;
  };
};

// A header whose members Derived lists in fields(): declares them for signing and, for
// the headers peers send, decodes them.
template <class Derived>
class FieldListHeader : public CommandHeader {
 public:
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override {
    FieldDeclarer declarer(fields);
    static_cast<Derived*>(this)->fields(declarer);
  }
  void declareSigningFields(SigningFieldList& fields) override {
    SigningFieldDeclarer declarer(fields);
    static_cast<Derived*>(this)->fields(declarer);
  }

  static CommandHeader* Decode(const Json::Value& extFields) { return decodeFields(extFields).release(); }
  static CommandHeader* Decode(const ExtFieldSet& extFields) { return decodeFields(extFields).release(); }

 protected:
  template <class Source>
  static std::unique_ptr<Derived> decodeFields(const Source& extFields) {
    FieldDecoder decoder(extFields);
    std::unique_ptr<Derived> header(new Derived());
    header->fields(decoder);
    return header;
  }
};

// A header this client sends: also written into "extFields".
template <class Derived>
class SentFieldListHeader : public FieldListHeader<Derived> {
 public:
  void Encode(Json::Value& extFields) override {
    CommandHeader::FieldEncoder encoder(extFields);
    static_cast<Derived*>(this)->fields(encoder);
  }
  bool hasFixedFields() const override { return true; }
  // The same list as Encode: a subclass that overrides Encode must override this too.
  bool writeFields(HeaderFieldSink& sink) override {
    static_cast<Derived*>(this)->fields(sink);
    return true;
  }
};

// ---- Requests written by this client ----

class GetRouteInfoRequestHeader : public SentFieldListHeader<GetRouteInfoRequestHeader> {
 public:
  explicit GetRouteInfoRequestHeader(const std::string& topicName = "") : topic(topicName) {}
  template <class V>
  void fields(V& visit) {
    visit("topic", topic);
  }

  std::string topic;
};

class UnregisterClientRequestHeader : public SentFieldListHeader<UnregisterClientRequestHeader> {
 public:
  UnregisterClientRequestHeader() = default;
  UnregisterClientRequestHeader(const std::string& clientId, const std::string& producer,
                                const std::string& consumer)
      : clientID(clientId), producerGroup(producer), consumerGroup(consumer) {}
  template <class V>
  void fields(V& visit) {
    visit("clientID", clientID);
    visit("producerGroup", producerGroup);
    visit("consumerGroup", consumerGroup);
  }

  std::string clientID;
  std::string producerGroup;
  std::string consumerGroup;
};

class GetConsumerListByGroupRequestHeader : public SentFieldListHeader<GetConsumerListByGroupRequestHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("consumerGroup", consumerGroup);
  }

  std::string consumerGroup;
};

class CreateTopicRequestHeader : public SentFieldListHeader<CreateTopicRequestHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("topic", topic);
    visit("defaultTopic", defaultTopic);
    visit("readQueueNums", readQueueNums);
    visit("writeQueueNums", writeQueueNums);
    visit("perm", perm);
    visit("topicFilterType", topicFilterType);
  }

  std::string topic;
  std::string defaultTopic;
  int readQueueNums = 0;
  int writeQueueNums = 0;
  int perm = 0;
  std::string topicFilterType;
};

// The queries addressed to one queue of a topic share their members.
template <class Derived>
class TopicQueueRequestHeader : public SentFieldListHeader<Derived> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("topic", topic);
    visit("queueId", queueId);
  }

  std::string topic;
  int queueId = 0;
};

class GetMinOffsetRequestHeader : public TopicQueueRequestHeader<GetMinOffsetRequestHeader> {};

class GetMaxOffsetRequestHeader : public TopicQueueRequestHeader<GetMaxOffsetRequestHeader> {};

class GetEarliestMsgStoretimeRequestHeader : public TopicQueueRequestHeader<GetEarliestMsgStoretimeRequestHeader> {
};

class SearchOffsetRequestHeader : public TopicQueueRequestHeader<SearchOffsetRequestHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    TopicQueueRequestHeader::fields(visit);
    visit("timestamp", timestamp);
  }

  int64_t timestamp = 0;
};

class ViewMessageRequestHeader : public SentFieldListHeader<ViewMessageRequestHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("offset", offset);
  }

  int64_t offset = 0;
};

// The requests a consumer group makes about one queue start with the same members.
template <class Derived>
class ConsumerQueueRequestHeader : public SentFieldListHeader<Derived> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("consumerGroup", consumerGroup);
    visit("topic", topic);
    visit("queueId", queueId);
  }

  std::string consumerGroup;
  std::string topic;
  int queueId = 0;
};

class QueryConsumerOffsetRequestHeader : public ConsumerQueueRequestHeader<QueryConsumerOffsetRequestHeader> {};

class UpdateConsumerOffsetRequestHeader : public ConsumerQueueRequestHeader<UpdateConsumerOffsetRequestHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    ConsumerQueueRequestHeader::fields(visit);
    visit("commitOffset", commitOffset);
  }

  int64_t commitOffset = 0;
};

class ConsumerSendMsgBackRequestHeader : public SentFieldListHeader<ConsumerSendMsgBackRequestHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("group", group);
    visit("delayLevel", delayLevel);
    visit("offset", offset);
  }

  std::string group;
  int delayLevel = 0;
  int64_t offset = 0;
};

class SendMessageRequestHeader : public SentFieldListHeader<SendMessageRequestHeader> {
 public:
  // Both also log every member at debug level.
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;
  void declareSigningFields(SigningFieldList& fields) override;

  // reconsumeTimes is left out: carried for callers, but neither sent nor signed.
  template <class V>
  void fields(V& visit) {
    visit("producerGroup", producerGroup);
    visit("topic", topic);
    visit("defaultTopic", defaultTopic);
    visit("defaultTopicQueueNums", defaultTopicQueueNums);
    visit("queueId", queueId);
    visit("sysFlag", sysFlag);
    visit("bornTimestamp", bornTimestamp);
    visit("flag", flag);
    visit("properties", properties);
  }

  int getReconsumeTimes() const { return m_reconsumeTimes; }
  void setReconsumeTimes(int times) { m_reconsumeTimes = times; }

  std::string producerGroup;
  std::string topic;
  std::string defaultTopic;
  int defaultTopicQueueNums = 0;
  int queueId = 0;
  int sysFlag = 0;
  int64_t bornTimestamp = 0;
  int flag = 0;
  std::string properties;

 private:
  void logMembers() const;

  int m_reconsumeTimes = 0;
};

// Long-polling pull: suspendTimeoutMillis says how long the broker may hold the request.
class PullMessageRequestHeader : public ConsumerQueueRequestHeader<PullMessageRequestHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    ConsumerQueueRequestHeader::fields(visit);
    visit("maxMsgNums", maxMsgNums);
    visit("sysFlag", sysFlag);
    visit("subscription", subscription);
    visit("queueOffset", queueOffset);
    visit("commitOffset", commitOffset);
    visit("suspendTimeoutMillis", suspendTimeoutMillis);
    visit("subVersion", subVersion);
  }

  int maxMsgNums = 0;
  int sysFlag = 0;
  std::string subscription;
  int64_t queueOffset = 0;
  int64_t commitOffset = 0;
  int64_t suspendTimeoutMillis = 0;
  int64_t subVersion = 0;
};

// ---- Responses, decoded from what brokers and name servers send ----

class SendMessageResponseHeader : public FieldListHeader<SendMessageResponseHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("msgId", msgId);
    visit("queueId", queueId);
    visit("queueOffset", queueOffset);
  }

  std::string msgId;
  int queueId = 0;
  int64_t queueOffset = 0;
};

class PullMessageResponseHeader : public FieldListHeader<PullMessageResponseHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("suggestWhichBrokerId", suggestWhichBrokerId);
    visit("nextBeginOffset", nextBeginOffset);
    visit("minOffset", minOffset);
    visit("maxOffset", maxOffset);
  }

  int64_t suggestWhichBrokerId = 0;
  int64_t nextBeginOffset = 0;
  int64_t minOffset = 0;
  int64_t maxOffset = 0;
};

// The answers that carry one queue offset share their member.
template <class Derived>
class OffsetResponseHeader : public FieldListHeader<Derived> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("offset", offset);
  }

  int64_t offset = 0;
};

class QueryConsumerOffsetResponseHeader : public OffsetResponseHeader<QueryConsumerOffsetResponseHeader> {};

class SearchOffsetResponseHeader : public OffsetResponseHeader<SearchOffsetResponseHeader> {};

class GetMaxOffsetResponseHeader : public OffsetResponseHeader<GetMaxOffsetResponseHeader> {};

class GetMinOffsetResponseHeader : public OffsetResponseHeader<GetMinOffsetResponseHeader> {};

class GetEarliestMsgStoretimeResponseHeader : public FieldListHeader<GetEarliestMsgStoretimeResponseHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("timestamp", timestamp);
  }

  int64_t timestamp = 0;
};

// No members: the consumer ids travel in the body.
class GetConsumerListByGroupResponseHeader : public CommandHeader {};

// ---- Requests that brokers send to this client ----

class NotifyConsumerIdsChangedRequestHeader : public FieldListHeader<NotifyConsumerIdsChangedRequestHeader> {
 public:
  template <class V>
  void fields(V& visit) {
    visit("consumerGroup", m_consumerGroup);
  }

  void setGroup(const std::string& group) { m_consumerGroup = group; }
  const std::string& getGroup() const { return m_consumerGroup; }

 private:
  std::string m_consumerGroup;
};

class ResetOffsetRequestHeader : public FieldListHeader<ResetOffsetRequestHeader> {
 public:
  // Also logs what it read at info level.
  static CommandHeader* Decode(const Json::Value& extFields);
  static CommandHeader* Decode(const ExtFieldSet& extFields);
  template <class V>
  void fields(V& visit) {
    visit("topic", m_topic);
    visit("group", m_group);
    visit("timestamp", m_timestamp);
    visit("isForce", m_isForce);
  }

  void setTopic(const std::string& value) { m_topic = value; }
  const std::string& getTopic() const { return m_topic; }
  void setGroup(const std::string& value) { m_group = value; }
  const std::string& getGroup() const { return m_group; }
  void setTimeStamp(int64_t value) { m_timestamp = value; }
  int64_t getTimeStamp() const { return m_timestamp; }
  void setForceFlag(bool value) { m_isForce = value; }
  bool getForceFlag() const { return m_isForce; }

 private:
  std::string m_topic;
  std::string m_group;
  int64_t m_timestamp = 0;
  bool m_isForce = false;
};

// Sent by brokers; it can be written as well as decoded.
class GetConsumerRunningInfoRequestHeader : public SentFieldListHeader<GetConsumerRunningInfoRequestHeader> {
 public:
  // Also logs what it read at info level.
  static CommandHeader* Decode(const Json::Value& extFields);
  static CommandHeader* Decode(const ExtFieldSet& extFields);
  template <class V>
  void fields(V& visit) {
    visit("consumerGroup", m_consumerGroup);
    visit("clientId", m_clientId);
    visit("jstackEnable", m_jstackEnable);
  }

  void setConsumerGroup(const std::string& value) { m_consumerGroup = value; }
  const std::string& getConsumerGroup() const { return m_consumerGroup; }
  void setClientId(const std::string& value) { m_clientId = value; }
  const std::string& getClientId() const { return m_clientId; }
  void setJstackEnable(bool value) { m_jstackEnable = value; }
  bool isJstackEnable() const { return m_jstackEnable; }

 private:
  std::string m_consumerGroup;
  std::string m_clientId;
  bool m_jstackEnable = false;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_COMMANDHEADER_H_
