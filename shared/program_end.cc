#include "shared/program_end.h"

#include <cerrno>
#include <new>

namespace daychart {

std::string FormatReport(const Program& program, const RunTimeError& error) {
  std::string report = "\r\n";
  report += error.what();
  report += " in ";
  if (program.reports_line) report += "line No line number in ";
  report += "module ";
  report += program.name;
  report += " at address ";
  report += error.location();
  report += "\r\n";
  return report;
}

int RunProgram(Platform& platform, const Program& program,
               void (*steps)(Platform&)) {
  try {
    try {
      steps(platform);
      return 0;
    } catch (const std::bad_alloc&) {
      throw RunTimeError(kOutOfMemory, ENOMEM);
    }
  } catch (const RunTimeError& error) {
    // The files the steps held are closed by now, as they unwound.
    platform.WriteOutput(FormatReport(program, error));
    if (platform.IsConsole()) {
      platform.WriteOutput("\r\nHit any key to return to system");
      platform.WaitForKey();
      platform.WriteOutput("\r\n");
    }
    return error.code();
  }
}

}  // namespace daychart
