#include "chart/make_chart.h"

#include "chart/chart.h"
#include "shared/tally.h"

namespace daychart {

void MakeChart(Platform& platform) {
  // Held until the reset is in place, so that a call recorded meanwhile
  // waits and lands in the next period instead of being wiped.
  const std::unique_ptr<FileLock> lock =
      platform.LockFile(kLockFile, kLockWaitSeconds);

  const std::unique_ptr<WritableFile> chart = platform.OpenForWrite(kChartFile);
  chart->Append(RenderFrame(platform.LocalDate()));
  const IntegerCounts counts = ReadIntegerTally(platform.ReadFile(kTallyFile));
  chart->Append(RenderBars(counts));
  // The chart must be safe on disk before the counts it shows are wiped.
  chart->Sync();
  chart->Close();

  ReplaceTally(platform, FormatTally(RealCounts{}));
}

}  // namespace daychart
