#include "chart/make_chart.h"

#include <string>

#include "chart/chart.h"
#include "shared/tally_file.h"
#include "shared/tally_text.h"

namespace daychart {

namespace {

// The chart's replacement, at the chart's own addresses.
constexpr ReplaceSteps kChartSteps = {
    Step::kRemovingScratch, Step::kOpeningChart,  Step::kWritingChart,
    Step::kSavingChart,     Step::kCheckingChart, Step::kSavingChart};

}  // namespace

void MakeChart(Platform& platform) {
  // Held until the reset is in place, so that a call recorded meanwhile
  // waits and lands in the next period instead of being wiped.
  TallyLock lock(platform);

  // The date first: a clock without one must not leave the chart empty.
  const std::string frame = RenderFrame(
      AtStep(Step::kReadingDate, [&] { return platform.LocalDate(); }));
  // The chart is judged before the tally is read: a chart that cannot be
  // made fails the run with the tally untouched. A link or a FIFO that a
  // member put under its name is replaced, never followed: callers must
  // not be shown what it points to.
  FileToReplace chart(lock, kChartFile, kChartSteps,
                      /*replaces_non_files=*/true);
  IntegerCounts counts;
  try {
    counts = ReadIntegerTally(ReadTally(lock));
  } catch (const RunTimeError&) {
    // Callers then see the frame alone, a chart without bars, and the tally
    // stays for the next run.
    try {
      chart.Replace(frame);
    } catch (const RunTimeError&) {
      // The tally's failure is the one to report.
    }
    throw;
  }
  // The chart is replaced whole, never written into: callers never see a
  // part of it. It and its name are on disk before the counts it shows are
  // wiped.
  chart.Replace(frame + RenderBars(counts));

  ReplaceTally(lock, FormatTally(RealCounts{}));
}

}  // namespace daychart
