#include "shared/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "shared/platform/fake_platform.h"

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
  static const ProgramText kProgram = {"DAYCHART", "Charts.\nResets.\n",
                                       "1.2.3"};
  static const struct {
    std::vector<const char*> argv;
    bool windows;
    bool answered;
    std::string output;
  } cases[] = {
      {{"DAYCHART", "--help"},
       false,
       true,
       "Usage: DAYCHART\n"
       "Charts.\n"
       "Resets.\n"
       "\n"
       "  --help     print this and exit (also -h, -? and /?)\n"
       "  --version  print the version and exit\n"
       "\n"
       "See DAYCHART(1).\n"},
      // Windows' text has CR LF, and its manual is the zip's text file.
      {{"DAYCHART", "/?"},
       true,
       true,
       "Usage: DAYCHART\r\n"
       "Charts.\r\n"
       "Resets.\r\n"
       "\r\n"
       "  --help     print this and exit (also -h, -? and /?)\r\n"
       "  --version  print the version and exit\r\n"
       "\r\n"
       "See DAYCHART.TXT.\r\n"},
      {{"DAYCHART", "--version"}, false, true, "DAYCHART 1.2.3\n"},
      {{"DAYCHART", "--version"}, true, true, "DAYCHART 1.2.3\r\n"},
      {{"DAYCHART", "--help", "x"}, false, false, ""},
      {{"DAYCHART", "--help", "x"}, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv) +
                 (c.windows ? " on Windows" : ""));
    FakePlatform platform;
    EXPECT_EQ(c.answered,
              AnswerCommandLine(static_cast<int>(c.argv.size()), c.argv.data(),
                                platform, kProgram, c.windows));
    EXPECT_EQ(c.output, platform.output);
    EXPECT_TRUE(platform.log.empty());
  }
}

}  // namespace
}  // namespace daychart
