// A message an application builds and a producer sends: topic, flag, body and properties.
// Tags, keys, delay level and the wait-for-store switch live in the property map under the
// keys below. Plain data without locks: one thread at a time; copies are deep.
#ifndef OSTREVIA_MQMESSAGE_H_
#define OSTREVIA_MQMESSAGE_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrevia {

class MQMessage {
 public:
  MQMessage();
  MQMessage(const std::string& topic, const std::string& body);
  MQMessage(const std::string& topic, const std::string& tags, const std::string& body);
  MQMessage(const std::string& topic, const std::string& tags, const std::string& keys,
            const std::string& body);
  MQMessage(const std::string& topic, const std::string& tags, const std::string& keys, int flag,
            const std::string& body, bool waitStoreMsgOK);
  MQMessage(const MQMessage& other);
  MQMessage& operator=(const MQMessage& other);
  virtual ~MQMessage();

  const std::string& getTopic() const { return m_topic; }
  void setTopic(const std::string& topic) { m_topic = topic; }
  void setTopic(const char* data, int length);

  int getFlag() const { return m_flag; }
  void setFlag(int flag) { m_flag = flag; }

  const std::string& getBody() const { return m_body; }
  void setBody(const std::string& body) { m_body = body; }
  void setBody(std::string&& body) { m_body = std::move(body); }
  // Exactly `length` bytes, zero bytes included.
  void setBody(const char* data, int length);

  // The empty string when the key is absent.
  std::string getProperty(const std::string& name) const;
  void setProperty(const std::string& name, const std::string& value);
  std::map<std::string, std::string> getProperties() const { return m_properties; }
  void setProperties(const std::map<std::string, std::string>& properties);

  std::string getTags() const;
  void setTags(const std::string& tags);

  std::string getKeys() const;
  void setKeys(const std::string& keys);
  // Joins the keys with KEY_SEPARATOR; an empty list leaves "KEYS" as it was.
  void setKeys(const std::vector<std::string>& keys);

  // Leading decimal digits of "DELAY"; 0 when absent, empty or not numeric.
  int getDelayTimeLevel() const;
  void setDelayTimeLevel(int level);

  // True for a missing or empty "WAIT" and for exactly "true".
  bool isWaitStoreMsgOK() const;
  void setWaitStoreMsgOK(bool waitStoreMsgOK);

  static const std::string PROPERTY_KEYS;
  static const std::string PROPERTY_TAGS;
  static const std::string PROPERTY_WAIT_STORE_MSG_OK;
  static const std::string PROPERTY_DELAY_TIME_LEVEL;
  static const std::string PROPERTY_RETRY_TOPIC;
  static const std::string PROPERTY_REAL_TOPIC;
  static const std::string PROPERTY_REAL_QUEUE_ID;
  static const std::string PROPERTY_TRANSACTION_PREPARED;
  static const std::string PROPERTY_PRODUCER_GROUP;
  static const std::string PROPERTY_MIN_OFFSET;
  static const std::string PROPERTY_MAX_OFFSET;
  static const std::string PROPERTY_BUYER_ID;
  static const std::string PROPERTY_ORIGIN_MESSAGE_ID;
  static const std::string PROPERTY_TRANSFER_FLAG;
  static const std::string PROPERTY_CORRECTION_FLAG;
  static const std::string PROPERTY_MQ2_FLAG;
  static const std::string PROPERTY_RECONSUME_TIME;
  static const std::string PROPERTY_MSG_REGION;
  static const std::string PROPERTY_TRACE_SWITCH;
  static const std::string PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX;
  static const std::string PROPERTY_MAX_RECONSUME_TIMES;
  static const std::string PROPERTY_CONSUME_START_TIMESTAMP;
  static const std::string PROPERTY_TRANSACTION_PREPARED_QUEUE_OFFSET;
  static const std::string PROPERTY_TRANSACTION_CHECK_TIMES;
  static const std::string PROPERTY_CHECK_IMMUNITY_TIME_IN_SECONDS;
  // Joins several keys in one "KEYS" value.
  static const std::string KEY_SEPARATOR;

 protected:
  void Init(const std::string& topic, const std::string& tags, const std::string& keys, int flag,
            const std::string& body, bool waitStoreMsgOK);

 protected:
  std::string m_topic;
  int m_flag;
  std::string m_body;
  std::map<std::string, std::string> m_properties;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQMESSAGE_H_
