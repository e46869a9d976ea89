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

Command ReadCommandLine(int argc, const char* const argv[], bool windows) {
  if (argc != 2) return Command::kRun;
  const std::string_view argument = argv[1];
  // "/?" is how Windows users ask for help, "-h" how Unix users do.
  if (argument == "--help" || argument == "-h" || argument == "-?" ||
      argument == "/?") {
    return Command::kHelp;
  }
  if (argument == "--version") return Command::kVersion;
  if (!windows) return Command::kRun;
  // Windows' own programs take their switches in any case.
  const auto is = [&](std::string_view word) {
    if (argument.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      const char c = argument[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) !=
          word[i]) {
        return false;
      }
    }
    return true;
  };
  for (const std::string_view word :
       {"/?", "-?", "/h", "-h", "/help", "--help"}) {
    if (is(word)) return Command::kHelp;
  }
  for (const std::string_view word : {"/v", "/version", "--version"}) {
    if (is(word)) return Command::kVersion;
  }
  if (argument.starts_with('/') || argument.starts_with('-')) {
    return Command::kUnknown;
  }
  return Command::kRun;
}

std::optional<int> AnswerCommandLine(int argc, const char* const argv[],
                                     Platform& platform,
                                     const ProgramText& program, bool windows) {
  // Windows' consoles and Notepad want CR LF; its manual is the zip's text.
  const std::string_view line_end = windows ? "\r\n" : "\n";
  const Command command = ReadCommandLine(argc, argv, windows);
  switch (command) {
    case Command::kUnknown:
      if (!program.refuses_unknown_switches) break;
      [[fallthrough]];
    case Command::kHelp:
      platform.WriteOutput("Usage: ");
      platform.WriteOutput(program.name);
      platform.WriteOutput(line_end);
      WriteLines(platform, program.summary, line_end);
      WriteLines(platform,
                 windows
                     ? "\n"
                       "  /?  print this and exit (also /h, /help, -h, -?, "
                       "--help)\n"
                       "  /v  print the version and exit (also /version, "
                       "--version)\n"
                       "\n"
                       "See "
                     : "\n"
                       "  --help     print this and exit (also -h, -? and /?)\n"
                       "  --version  print the version and exit\n"
                       "\n"
                       "See ",
                 line_end);
      platform.WriteOutput(program.name);
      platform.WriteOutput(windows ? ".TXT." : "(1).");
      platform.WriteOutput(line_end);
      return command == Command::kHelp ? 0 : kUsageStatus;
    case Command::kVersion:
      platform.WriteOutput(program.name);
      platform.WriteOutput(" ");
      platform.WriteOutput(program.version);
      platform.WriteOutput(line_end);
      return 0;
    case Command::kRun:
      break;
  }
  return std::nullopt;
}

}  // namespace daychart
