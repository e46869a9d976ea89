// In-process cost of the work between start-up and exit: reading and
// writing the tally and drawing the chart. A run does each once; beside the
// process start-up and the syncs (process_bench) these should not show.

#include <benchmark/benchmark.h>

#include <string>

#include "chart/chart.h"
#include "shared/tally_text.h"

namespace daychart {
namespace {

// A busy day as TICKLOG leaves it, with a bar above the chart's scale.
const std::string kTally =
    " 3 \r\n 1 \r\n 0 \r\n 7 \r\n 12 \r\n 19 \r\n 11 \r\n 5 \r\n";

void BM_ReadRealTally(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadRealTally(kTally));
}
BENCHMARK(BM_ReadRealTally);

void BM_FormatTally(benchmark::State& state) {
  const RealCounts counts = ReadRealTally(kTally);
  for (auto _ : state) benchmark::DoNotOptimize(FormatTally(counts));
}
BENCHMARK(BM_FormatTally);

void BM_ReadIntegerTally(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadIntegerTally(kTally));
}
BENCHMARK(BM_ReadIntegerTally);

void BM_RenderFrame(benchmark::State& state) {
  const Date date = {12, 31, 1994};
  for (auto _ : state) benchmark::DoNotOptimize(RenderFrame(date));
}
BENCHMARK(BM_RenderFrame);

void BM_RenderBars(benchmark::State& state) {
  const IntegerCounts counts = ReadIntegerTally(kTally);
  for (auto _ : state) benchmark::DoNotOptimize(RenderBars(counts));
}
BENCHMARK(BM_RenderBars);

}  // namespace
}  // namespace daychart

BENCHMARK_MAIN();
