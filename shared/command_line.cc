#include "shared/command_line.h"

#include <string_view>

namespace daychart {

Command ReadCommandLine(int argc, const char* const argv[]) {
  if (argc != 2) return Command::kRun;
  const std::string_view argument = argv[1];
  // "/?" is how Windows users ask for help, "-h" how Unix users do.
  if (argument == "--help" || argument == "-h" || argument == "-?" ||
      argument == "/?") {
    return Command::kHelp;
  }
  if (argument == "--version") return Command::kVersion;
  return Command::kRun;
}

bool AnswerCommandLine(int argc, const char* const argv[], Platform& platform,
                       std::string_view usage, std::string_view version) {
  switch (ReadCommandLine(argc, argv)) {
    case Command::kHelp:
      platform.WriteOutput(usage);
      return true;
    case Command::kVersion:
      platform.WriteOutput(version);
      return true;
    case Command::kRun:
      break;
  }
  return false;
}

}  // namespace daychart
