// A message received from a broker, with the broker's metadata: built by the decoder of
// pull responses, read by consume threads and the C interface. Plain data, no locks.
#ifndef OSTREVIA_MQMESSAGEEXT_H_
#define OSTREVIA_MQMESSAGEEXT_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "MQMessage.h"

namespace ostrevia {

class MQMessageExt : public MQMessage {
 public:
  MQMessageExt();
  MQMessageExt(int queueId, int64_t bornTimestamp, sockaddr bornHost, int64_t storeTimestamp,
               sockaddr storeHost, const std::string& msgId);
  MQMessageExt(const MQMessageExt& other) = default;
  MQMessageExt& operator=(const MQMessageExt& other) = default;
  virtual ~MQMessageExt();

  // 1 when every MultiTagsFlag bit is set in sysFlag, else 0.
  static int parseTopicFilterType(int sysFlag);

  int64_t getQueueOffset() const { return m_queueOffset; }
  void setQueueOffset(int64_t queueOffset) { m_queueOffset = queueOffset; }
  int64_t getCommitLogOffset() const { return m_commitLogOffset; }
  void setCommitLogOffset(int64_t physicOffset) { m_commitLogOffset = physicOffset; }
  int64_t getBornTimestamp() const { return m_bornTimestamp; }
  void setBornTimestamp(int64_t bornTimestamp) { m_bornTimestamp = bornTimestamp; }
  int64_t getStoreTimestamp() const { return m_storeTimestamp; }
  void setStoreTimestamp(int64_t storeTimestamp) { m_storeTimestamp = storeTimestamp; }
  int64_t getPreparedTransactionOffset() const { return m_preparedTransactionOffset; }
  void setPreparedTransactionOffset(int64_t offset) { m_preparedTransactionOffset = offset; }
  int getQueueId() const { return m_queueId; }
  void setQueueId(int queueId) { m_queueId = queueId; }
  int getStoreSize() const { return m_storeSize; }
  void setStoreSize(int storeSize) { m_storeSize = storeSize; }
  int getSysFlag() const { return m_sysFlag; }
  void setSysFlag(int sysFlag) { m_sysFlag = sysFlag; }
  int getBodyCRC() const { return m_bodyCRC; }
  void setBodyCRC(int bodyCRC) { m_bodyCRC = bodyCRC; }
  int getReconsumeTimes() const { return m_reconsumeTimes; }
  void setReconsumeTimes(int reconsumeTimes) { m_reconsumeTimes = reconsumeTimes; }

  const sockaddr& getBornHost() const { return m_bornHost; }
  void setBornHost(const sockaddr& bornHost) { m_bornHost = bornHost; }
  const sockaddr& getStoreHost() const { return m_storeHost; }
  void setStoreHost(const sockaddr& storeHost) { m_storeHost = storeHost; }
  // Dotted-decimal address without the port.
  std::string getBornHostString() const;
  std::string getStoreHostString() const;
  // Reverse lookup of the born host; the dotted address when that yields no name.
  std::string getBornHostNameString() const;

  const std::string& getMsgId() const { return m_msgId; }
  void setMsgId(const std::string& msgId) { m_msgId = msgId; }
  // When the pull answer that brought it was decoded, on the steady clock (microseconds since
  // its epoch); 0 for a message that came no such way.
  int64_t getReceivedAtMicros() const { return m_receivedAtMicros; }
  void setReceivedAtMicros(int64_t micros) { m_receivedAtMicros = micros; }

  const std::string& getOffsetMsgId() const { return m_offsetMsgId; }
  void setOffsetMsgId(const std::string& offsetMsgId) { m_offsetMsgId = offsetMsgId; }

 private:
  int64_t m_queueOffset;
  int64_t m_commitLogOffset;
  int64_t m_bornTimestamp;
  int64_t m_storeTimestamp;
  int64_t m_preparedTransactionOffset;
  int m_queueId;
  int m_storeSize;
  int m_sysFlag;
  int m_bodyCRC;
  // Delivered-again count; 3 until the decoder stores the broker's value.
  int m_reconsumeTimes;
  sockaddr m_bornHost;
  sockaddr m_storeHost;
  std::string m_msgId;
  std::string m_offsetMsgId;
  int64_t m_receivedAtMicros = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQMESSAGEEXT_H_
