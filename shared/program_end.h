// How a run ends: normally with status 0, or through an untrapped run-time
// error, which prints the report on standard output, waits for a key at a
// console and exits with the error's code. This is the one catch site.

#ifndef DAYCHART_SHARED_PROGRAM_END_H_
#define DAYCHART_SHARED_PROGRAM_END_H_

#include <cstddef>
#include <string_view>

#include "shared/platform/platform.h"
#include "shared/run_time_error.h"

namespace daychart {

struct Program {
  const char* name;   // exactly eight characters, blank-padded
  bool reports_line;  // the call recorder's report has a "line" part
};

// The longest a run may last. It holds the lock for most of it, and every
// other run waits for the lock at most kLockWaitSeconds (tally_file.h): a
// run that outlasts this (a file system that does not answer) is ended with
// "Device I/O error" at Step::kOutlasted, so that the calls of the other
// nodes go on.
inline constexpr int kRunSeconds = 10;

inline constexpr Program kRecorder = {"TICKLOG ", true};
inline constexpr Program kChartGenerator = {"DAYCHART", false};

// A report, held in place: printing it must not need memory that may have
// run out.
struct Report {
  std::string_view text() const { return {bytes, size}; }

  char bytes[96];  // the longest report takes 89
  size_t size = 0;
};

// Returns the report of `error` in `program`: one line between CR LFs, e.g.
// CR LF "File not found in module DAYCHART at address 1A2B:0040" CR LF.
Report FormatReport(const Program& program, const RunTimeError& error);

// Runs `steps` to the end of the program. Returns the exit status: 0 after a
// normal end, the error's code after an untrapped run-time error (running
// out of memory included, also before the steps begin), whose report it
// prints first. The platform's watchdog ends the steps after kRunSeconds;
// it is disarmed before the report and the key wait, which may last any
// time.
int RunProgram(Platform& platform, const Program& program,
               void (*steps)(Platform&));

}  // namespace daychart

#endif  // DAYCHART_SHARED_PROGRAM_END_H_
