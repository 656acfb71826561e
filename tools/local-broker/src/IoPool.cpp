#include "IoPool.h"

#include <algorithm>
#include <exception>

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;

IoPool::IoPool(int threads) {
  const int n = std::max(1, threads);
  // Hint 1: one thread runs each context, so its scheduler skips waking other threads; posts
  // from other threads stay locked and safe.
  for (int i = 0; i < n; ++i) m_contexts.push_back(std::make_unique<asio::io_context>(1));
}

IoPool::~IoPool() {
  stop();
  m_contexts.front().reset();
  m_contexts.clear();
}

asio::io_context& IoPool::next() {
  return *m_contexts[m_next.fetch_add(1, std::memory_order_relaxed) % m_contexts.size()];
}

void IoPool::start() {
  if (!m_threads.empty()) return;
  for (auto& context : m_contexts) {
    context->restart();
    m_work.push_back(asio::make_work_guard(*context));
  }
  for (auto& context : m_contexts) {
    asio::io_context* io = context.get();
    m_threads.emplace_back([io] {
      // A handler that throws must not end the thread its context's connections depend on.
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  }
}

void IoPool::stop() {
  if (m_threads.empty()) return;
  m_work.clear();
  for (auto& context : m_contexts) context->stop();
  for (auto& t : m_threads) t.join();
  m_threads.clear();
  // A bounded drain: each ready handler ends quickly (its socket is closed), and one round may
  // make another context's handler ready.
  for (int round = 0; round < 8; ++round) {
    std::size_t ran = 0;
    for (auto& context : m_contexts) {
      context->restart();
      ran += context->poll();
    }
    if (ran == 0) break;
  }
}

}  // namespace localbroker
}  // namespace ostrevia
