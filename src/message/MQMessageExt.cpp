/*
 * Adds to a message what is known once it has been stored: queue and log positions, timestamps,
 * hosts and id. Both constructors give every numeric field a value, and the host getters format
 * the raw socket addresses anew on each call.
 */
#include "MQMessageExt.h"

#include <cstring>

#include "common/SocketAddress.h"
#include "message/MessageSysFlag.h"

namespace ostrevia {

MQMessageExt::MQMessageExt()
    : m_queueOffset(0),
      m_commitLogOffset(0),
      m_bornTimestamp(0),
      m_storeTimestamp(0),
      m_preparedTransactionOffset(0),
      m_queueId(0),
      m_storeSize(0),
      m_sysFlag(0),
      m_bodyCRC(0),
      m_reconsumeTimes(3) {
  // sockaddr is a plain C struct without a constructor, so its bytes would otherwise be
  // indeterminate.
  std::memset(&m_bornHost, 0, sizeof(m_bornHost));
  std::memset(&m_storeHost, 0, sizeof(m_storeHost));
}

MQMessageExt::MQMessageExt(int queueId, int64_t bornTimestamp, sockaddr bornHost,
                           int64_t storeTimestamp, sockaddr storeHost, const std::string& msgId)
    : m_queueOffset(0),
      m_commitLogOffset(0),
      m_bornTimestamp(bornTimestamp),
      m_storeTimestamp(storeTimestamp),
      m_preparedTransactionOffset(0),
      m_queueId(queueId),
      m_storeSize(0),
      m_sysFlag(0),
      m_bodyCRC(0),
      m_reconsumeTimes(3),
      m_bornHost(bornHost),
      m_storeHost(storeHost),
      m_msgId(msgId) {}

MQMessageExt::~MQMessageExt() {}

int MQMessageExt::parseTopicFilterType(int sysFlag) {
  // Only the MultiTagsFlag bit (0x2) counts: a sysFlag of 3 gives 1, while 1, a compressed body
  // alone, gives 0.
  return (sysFlag & MessageSysFlag::MultiTagsFlag) == MessageSysFlag::MultiTagsFlag ? 1 : 0;
}

std::string MQMessageExt::getBornHostString() const { return socketAddress2String(m_bornHost); }

std::string MQMessageExt::getStoreHostString() const { return socketAddress2String(m_storeHost); }

std::string MQMessageExt::getBornHostNameString() const { return getHostName(m_bornHost); }

}  // namespace ostrevia
