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
    EXPECT_EQ(c.command, ReadCommandLine(static_cast<int>(argv.size()),
                                         argv.data(), false));
  }
  EXPECT_EQ(Command::kRun, ReadCommandLine(0, nullptr, false));  // no name
}

// Windows users type switches with a slash, and in any case; one that is
// none of these is told apart, so that DAYCHART need not close the period
// on a typo.
TEST(CommandLineTest, SwitchesAsWindowsUsersTypeThem) {
  static const struct {
    std::vector<const char*> arguments;
    Command command;
  } cases[] = {
      {{"/?"}, Command::kHelp},
      {{"-?"}, Command::kHelp},
      {{"/h"}, Command::kHelp},
      {{"/H"}, Command::kHelp},
      {{"-H"}, Command::kHelp},
      {{"/HELP"}, Command::kHelp},
      {{"/Help"}, Command::kHelp},
      {{"--HELP"}, Command::kHelp},
      {{"/v"}, Command::kVersion},
      {{"/V"}, Command::kVersion},
      {{"/Version"}, Command::kVersion},
      {{"--VERSION"}, Command::kVersion},
      {{"/x"}, Command::kUnknown},
      {{"-help"}, Command::kUnknown},
      {{"/help "}, Command::kUnknown},
      {{"-"}, Command::kUnknown},
      {{"/"}, Command::kUnknown},
      {{"caller"}, Command::kRun},
      {{""}, Command::kRun},
      {{"/h", "x"}, Command::kRun},
      {{"/x", "y"}, Command::kRun},
      {{}, Command::kRun},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"DAYCHART"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(c.command, ReadCommandLine(static_cast<int>(argv.size()),
                                         argv.data(), true));
  }
}

TEST(CommandLineTest, AnswersHelpAndVersionTouchingNoFile) {
  static const ProgramText kChart = {"DAYCHART", "Charts.\nResets.\n", "1.2.3",
                                     /*refuses_unknown_switches=*/true};
  static const ProgramText kRecorder = {"TICKLOG", "Counts.\n", "1.2.3"};
  const std::string windows_usage =
      "Usage: DAYCHART\r\n"
      "Charts.\r\n"
      "Resets.\r\n"
      "\r\n"
      "  /?  print this and exit (also /h, /help, -h, -?, --help)\r\n"
      "  /v  print the version and exit (also /version, --version)\r\n"
      "\r\n"
      "See DAYCHART.TXT.\r\n";
  const struct {
    const ProgramText& program;
    std::vector<const char*> argv;
    bool windows;
    std::optional<int> status;
    std::string output;
  } cases[] = {
      {kChart,
       {"DAYCHART", "--help"},
       false,
       0,
       "Usage: DAYCHART\n"
       "Charts.\n"
       "Resets.\n"
       "\n"
       "  --help     print this and exit (also -h, -? and /?)\n"
       "  --version  print the version and exit\n"
       "\n"
       "See DAYCHART(1).\n"},
      // Windows' text has CR LF, and its manual is the zip's text file.
      {kChart, {"DAYCHART", "/?"}, true, 0, windows_usage},
      {kChart, {"DAYCHART", "--version"}, false, 0, "DAYCHART 1.2.3\n"},
      {kChart, {"DAYCHART", "/V"}, true, 0, "DAYCHART 1.2.3\r\n"},
      {kChart, {"DAYCHART", "--help", "x"}, false, std::nullopt, ""},
      {kChart, {"DAYCHART", "--help", "x"}, true, std::nullopt, ""},
      // A switch DAYCHART does not know closes no period on Windows; a
      // hook's own switch still counts TICKLOG's call.
      {kChart, {"DAYCHART", "/x"}, true, kUsageStatus, windows_usage},
      {kChart, {"DAYCHART", "/x"}, false, std::nullopt, ""},
      {kRecorder, {"TICKLOG", "/x"}, true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv) +
                 (c.windows ? " on Windows" : ""));
    FakePlatform platform;
    EXPECT_EQ(c.status,
              AnswerCommandLine(static_cast<int>(c.argv.size()), c.argv.data(),
                                platform, c.program, c.windows));
    EXPECT_EQ(c.output, platform.output);
    EXPECT_TRUE(platform.log.empty());
  }
}

}  // namespace
}  // namespace daychart
