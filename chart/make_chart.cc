#include "chart/make_chart.h"

#include "chart/chart.h"
#include "shared/tally_file.h"
#include "shared/tally_text.h"

namespace daychart {

void MakeChart(Platform& platform) {
  // Held until the reset is in place, so that a call recorded meanwhile
  // waits and lands in the next period instead of being wiped.
  const std::unique_ptr<FileLock> lock = LockTally(platform);

  // The date first: a clock without one must not leave the chart empty.
  const Date today =
      AtStep(Step::kReadingDate, [&] { return platform.LocalDate(); });
  const std::unique_ptr<File> chart =
      OpenToRewrite(platform, kChartFile, Step::kOpeningChart);
  AtStep(Step::kWritingChart, [&] { chart->Append(RenderFrame(today)); });
  const IntegerCounts counts = ReadIntegerTally(ReadTally(platform, *lock));
  AtStep(Step::kWritingChart, [&] { chart->Append(RenderBars(counts)); });
  // The chart, and its name if this run made it, must be safe on disk
  // before the counts it shows are wiped.
  AtStep(Step::kSavingChart, [&] {
    chart->Sync();
    chart->Close();
  });
  SyncDirectory(platform, Step::kSavingChart);

  ReplaceTally(platform, *lock, FormatTally(RealCounts{}));
}

}  // namespace daychart
