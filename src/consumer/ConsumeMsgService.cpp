#include "consumer/ConsumeMsgService.h"

#include "log/Logging.h"

namespace ostrevia {

void ConsumeMsgService::stopPool(IoServiceThreads& pool) {
  pool.stop();
  if (!pool.join()) {
    // Stopped from inside a listener call: this thread leaves the pool when the call returns.
    LOG_WARN("consume service stopped from one of its own threads");
  }
}

}  // namespace ostrevia
