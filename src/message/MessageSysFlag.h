// System flag bits of a message: sent in the send request header and stored with every
// message by the broker. Pull request flags are PullSysFlag's.
#ifndef OSTREVIA_MESSAGE_MESSAGESYSFLAG_H_
#define OSTREVIA_MESSAGE_MESSAGESYSFLAG_H_

namespace ostrevia {

class MessageSysFlag {
 public:
  // The body is zlib-compressed.
  static constexpr int CompressedFlag = 0x1;
  static constexpr int MultiTagsFlag = 0x1 << 1;
  static constexpr int TransactionNotType = 0;
  static constexpr int TransactionPreparedType = 0x1 << 2;
  static constexpr int TransactionCommitType = 0x2 << 2;
  // Also the mask of the two transaction bits.
  static constexpr int TransactionRollbackType = 0x3 << 2;

  static int getTransactionValue(int flag) { return flag & TransactionRollbackType; }
  static int resetTransactionValue(int flag, int type) {
    return (flag & ~TransactionRollbackType) | type;
  }
};

}  // namespace ostrevia

#endif  // OSTREVIA_MESSAGE_MESSAGESYSFLAG_H_
