// What the programs make of their arguments: nothing, save "--help" (or
// "-h", "-?", "/?") or "--version" as the only one. Hooks may pass a board's
// arguments along, so anything else is ignored and the program does its
// work. On Windows the switches are read as Windows users type them, in any
// case, and DAYCHART, whose work closes the period, refuses one it does not
// know.

#ifndef DAYCHART_SHARED_COMMAND_LINE_H_
#define DAYCHART_SHARED_COMMAND_LINE_H_

#include <optional>
#include <string_view>

#include "shared/platform/platform.h"

namespace daychart {

enum class Command {
  kRun,      // the program's work
  kHelp,     // print the usage, touch no file
  kVersion,  // print the name and the version, touch no file
  kUnknown,  // Windows: a lone switch of none of these
};

// The exit status of a program that refused its command line, touching no
// file: BASIC's "Syntax error".
inline constexpr int kUsageStatus = 2;

// What "--help" and "--version" tell of a program.
struct ProgramText {
  std::string_view name;     // as it is run, e.g. "TICKLOG"
  std::string_view summary;  // what it does, in lines each ended by "\n"
  std::string_view version;  // e.g. "1.0.0"
  // On Windows, a lone switch it does not know is refused rather than run
  // past: DAYCHART's work cannot be undone.
  bool refuses_unknown_switches = false;
};

// Returns what `argv`, the program's `argc` arguments as main() gets them,
// ask for: kHelp when argv[1] is exactly "--help", "-h", "-?" or "/?" and
// there is no other argument, kVersion for "--version" alone, kRun for
// anything else. On `windows` also "/h", "/help" and any case of them all,
// and "/v", "/version"; any other lone argument that starts with "/" or "-"
// is kUnknown.
Command ReadCommandLine(int argc, const char* const argv[], bool windows);

// Answers what ReadCommandLine() finds: writes the usage of `program` or its
// name and version to standard output for kHelp or kVersion and returns 0;
// for kUnknown, where `program` refuses it, the usage and kUsageStatus.
// Returns nullopt when the program is to do its work, having done nothing.
// The usage points at the manual page NAME(1), or on `windows` at the zip's
// text NAME.TXT, and there every line ends in CR LF.
std::optional<int> AnswerCommandLine(int argc, const char* const argv[],
                                     Platform& platform,
                                     const ProgramText& program, bool windows);

}  // namespace daychart

#endif  // DAYCHART_SHARED_COMMAND_LINE_H_
