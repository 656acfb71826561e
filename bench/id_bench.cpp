// Making one message id ("UNIQ_KEY"), which every send does under the id maker's mutex: with
// the system clock, and with a clock fixed mid-month and on the last day of a month (the day
// on which the time bases once had to be computed anew for every id), in UTC.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "message/StringIdMaker.h"

namespace {

using ostrevia::StringIdMaker;

const int64_t MID_MONTH = 1798070400000;  // 2026-12-24T00:00Z
const int64_t LAST_DAY = 1798718400000;   // 2026-12-31T12:00Z

void BM_UniqueId_SystemClock(benchmark::State& state) {
  StringIdMaker maker;
  for (auto _ : state) {
    std::string id = maker.get_unique_id();
    benchmark::DoNotOptimize(id);
  }
}

void BM_UniqueId_FixedClock(benchmark::State& state) {
  setenv("TZ", "UTC0", 1);
  tzset();
  const int64_t now = state.range(0) == 0 ? MID_MONTH : LAST_DAY;
  state.SetLabel(state.range(0) == 0 ? "mid-month" : "last day of the month");
  StringIdMaker maker([now]() { return now; });
  for (auto _ : state) {
    std::string id = maker.get_unique_id();
    benchmark::DoNotOptimize(id);
  }
}

}  // namespace

BENCHMARK(BM_UniqueId_SystemClock);
BENCHMARK(BM_UniqueId_FixedClock)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
