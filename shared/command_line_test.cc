#include "shared/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace daychart {
namespace {

TEST(CommandLineTest, OnlyTheExactWordAloneCounts) {
  static const struct {
    std::vector<const char*> arguments;  // after the program's name
    Command command;
  } cases[] = {
      {{}, Command::kRun},
      {{"--help"}, Command::kHelp},
      {{"--version"}, Command::kVersion},
      {{"--help", "--help"}, Command::kRun},
      {{"--version", "x"}, Command::kRun},
      {{"x", "--help"}, Command::kRun},
      {{"-h"}, Command::kRun},
      {{"--HELP"}, Command::kRun},
      {{"--hel"}, Command::kRun},
      {{"--help "}, Command::kRun},
      {{"--help=x"}, Command::kRun},
      {{"-version"}, Command::kRun},
      {{""}, Command::kRun},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"TICKLOG"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(c.command,
              ReadCommandLine(static_cast<int>(argv.size()), argv.data()));
  }
  EXPECT_EQ(Command::kRun, ReadCommandLine(0, nullptr));  // no name at all
}

}  // namespace
}  // namespace daychart
