#include "consumer/ConsumeMsgService.h"

#include <sys/prctl.h>

#include <algorithm>
#include <string>

#include "common/UtilAll.h"
#include "log/Logging.h"

namespace ostrevia {

std::vector<std::thread> ConsumeMsgService::startPool(boost::asio::io_context& ioService, int count,
                                                      const char* threadName) {
  std::vector<std::thread> threads;
  // New threads inherit the creating thread's name: borrow it for the pool, then restore it.
  std::string processName = UtilAll::getProcessName();
  prctl(PR_SET_NAME, threadName, 0, 0, 0);
  int total = std::max(1, count);
  for (int i = 0; i < total; ++i) {
    threads.emplace_back([&ioService]() { ioService.run(); });
  }
  prctl(PR_SET_NAME, processName.c_str(), 0, 0, 0);
  return threads;
}

void ConsumeMsgService::joinPool(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      // Stopped from inside a listener call: this thread leaves the pool when the call returns.
      LOG_WARN("consume service stopped from one of its own threads");
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace ostrevia
