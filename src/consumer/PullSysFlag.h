// The bit word sent as a pull request's sysFlag: whether the request carries an offset for
// the broker to commit, may be held open when nothing is new (long polling), carries a
// subscription expression, or asks for class filtering. Static and stateless: any thread.
#ifndef OSTREVIA_CONSUMER_PULLSYSFLAG_H_
#define OSTREVIA_CONSUMER_PULLSYSFLAG_H_

namespace ostrevia {

class PullSysFlag {
 public:
  static const int FLAG_COMMIT_OFFSET = 0x1;
  static const int FLAG_SUSPEND = 0x2;
  static const int FLAG_SUBSCRIPTION = 0x4;
  static const int FLAG_CLASS_FILTER = 0x8;

  static int buildSysFlag(bool commitOffset, bool suspend, bool subscription, bool classFilter);
  // Only a master commits consume offsets: pulls sent to a slave drop the bit.
  static int clearCommitOffsetFlag(int sysFlag);

  static bool hasCommitOffsetFlag(int sysFlag);
  static bool hasSuspendFlag(int sysFlag);
  static bool hasSubscriptionFlag(int sysFlag);
  static bool hasClassFilterFlag(int sysFlag);
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_PULLSYSFLAG_H_
