#include "shared/command_line.h"

#include <string_view>

namespace daychart {

Command ReadCommandLine(int argc, const char* const argv[]) {
  if (argc != 2) return Command::kRun;
  const std::string_view argument = argv[1];
  if (argument == "--help") return Command::kHelp;
  if (argument == "--version") return Command::kVersion;
  return Command::kRun;
}

}  // namespace daychart
