/*
 * Packs four yes/no choices into one int, one bit each, and tests or clears a single bit without
 * touching the others.
 */
#include "consumer/PullSysFlag.h"

namespace ostrevia {

// Before C++17 a static const member bound to a reference needs this definition besides its
// in-class value.
const int PullSysFlag::FLAG_COMMIT_OFFSET;
const int PullSysFlag::FLAG_SUSPEND;
const int PullSysFlag::FLAG_SUBSCRIPTION;
const int PullSysFlag::FLAG_CLASS_FILTER;

// Commit plus subscription gives 0x1 | 0x4 = 5; clearCommitOffsetFlag turns that into 4.
int PullSysFlag::buildSysFlag(bool commitOffset, bool suspend, bool subscription, bool classFilter) {
  int flag = 0;
  if (commitOffset) flag |= FLAG_COMMIT_OFFSET;
  if (suspend) flag |= FLAG_SUSPEND;
  if (subscription) flag |= FLAG_SUBSCRIPTION;
  if (classFilter) flag |= FLAG_CLASS_FILTER;
  return flag;
}

int PullSysFlag::clearCommitOffsetFlag(int sysFlag) { return sysFlag & ~FLAG_COMMIT_OFFSET; }

bool PullSysFlag::hasCommitOffsetFlag(int sysFlag) { return (sysFlag & FLAG_COMMIT_OFFSET) != 0; }

bool PullSysFlag::hasSuspendFlag(int sysFlag) { return (sysFlag & FLAG_SUSPEND) != 0; }

bool PullSysFlag::hasSubscriptionFlag(int sysFlag) { return (sysFlag & FLAG_SUBSCRIPTION) != 0; }

bool PullSysFlag::hasClassFilterFlag(int sysFlag) { return (sysFlag & FLAG_CLASS_FILTER) != 0; }

}  // namespace ostrevia
