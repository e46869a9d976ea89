#include "shared/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fake_platform.h"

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
      {{"-h"}, Command::kHelp},
      {{"-?"}, Command::kHelp},
      {{"/?"}, Command::kHelp},
      {{"-h", "x"}, Command::kRun},
      {{"-H"}, Command::kRun},
      {{"/h"}, Command::kRun},
      {{"-help"}, Command::kRun},
      {{"-hx"}, Command::kRun},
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

TEST(CommandLineTest, AnswersHelpAndVersionTouchingNoFile) {
  static const struct {
    std::vector<const char*> argv;
    bool answered;
    std::string output;
  } cases[] = {
      {{"DAYCHART", "--help"}, true, "usage"},
      {{"DAYCHART", "--version"}, true, "version"},
      {{"DAYCHART", "--help", "x"}, false, ""},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    EXPECT_EQ(c.answered,
              AnswerCommandLine(static_cast<int>(c.argv.size()), c.argv.data(),
                                platform, "usage", "version"));
    EXPECT_EQ(c.output, platform.output);
    EXPECT_TRUE(platform.log.empty());
  }
}

}  // namespace
}  // namespace daychart
