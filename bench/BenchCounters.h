// What a bench counts beside time: heap allocations through operator new (a process-wide
// counter that replaces the global allocation functions, so include this header from exactly
// one source file of an executable) and the CPU time the whole process spent.
// Both are process-wide: against an in-process broker they include the broker's share, which
// a raw-socket case run beside the client case measures and lets the reader subtract.
#ifndef OSTREVIA_BENCH_BENCHCOUNTERS_H_
#define OSTREVIA_BENCH_BENCHCOUNTERS_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "RawSocket.h"  // processCpuMicros

namespace ostrevia {
namespace bench {

inline std::atomic<uint64_t>& allocationCount() {
  static std::atomic<uint64_t> count{0};
  return count;
}

inline void* countedAllocate(std::size_t size) {
  allocationCount().fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Allocations and CPU between construction and the calls to perOperation.
class CostMeter {
 public:
  CostMeter() : m_allocations(allocationCount().load()), m_cpu(processCpuMicros()) {}
  double allocationsPer(double operations) const {
    return operations > 0 ? static_cast<double>(allocationCount().load() - m_allocations) / operations : 0;
  }
  double cpuMicrosPer(double operations) const {
    return operations > 0 ? (processCpuMicros() - m_cpu) / operations : 0;
  }

 private:
  uint64_t m_allocations;
  double m_cpu;
};

}  // namespace bench
}  // namespace ostrevia

void* operator new(std::size_t size) { return ostrevia::bench::countedAllocate(size); }
void* operator new[](std::size_t size) { return ostrevia::bench::countedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ostrevia::bench::countedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ostrevia::bench::countedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif  // OSTREVIA_BENCH_BENCHCOUNTERS_H_
