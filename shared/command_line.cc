#include "shared/command_line.h"

#include <string_view>

namespace daychart {

namespace {

// Writes `text` to standard output with each "\n" as `line_end`, piece by
// piece: an answer needs no memory.
void WriteLines(Platform& platform, std::string_view text,
                std::string_view line_end) {
  for (size_t end; (end = text.find('\n')) != std::string_view::npos;) {
    platform.WriteOutput(text.substr(0, end));
    platform.WriteOutput(line_end);
    text.remove_prefix(end + 1);
  }
  platform.WriteOutput(text);
}

}  // namespace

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
                       const ProgramText& program, bool windows) {
  // Windows' consoles and Notepad want CR LF; its manual is the zip's text.
  const std::string_view line_end = windows ? "\r\n" : "\n";
  switch (ReadCommandLine(argc, argv)) {
    case Command::kHelp:
      platform.WriteOutput("Usage: ");
      platform.WriteOutput(program.name);
      platform.WriteOutput(line_end);
      WriteLines(platform, program.summary, line_end);
      WriteLines(platform,
                 "\n"
                 "  --help     print this and exit (also -h, -? and /?)\n"
                 "  --version  print the version and exit\n"
                 "\n"
                 "See ",
                 line_end);
      platform.WriteOutput(program.name);
      platform.WriteOutput(windows ? ".TXT." : "(1).");
      platform.WriteOutput(line_end);
      return true;
    case Command::kVersion:
      platform.WriteOutput(program.name);
      platform.WriteOutput(" ");
      platform.WriteOutput(program.version);
      platform.WriteOutput(line_end);
      return true;
    case Command::kRun:
      break;
  }
  return false;
}

}  // namespace daychart
