// Helpers of the unit tests of the product's rules, on the fake platform.

#ifndef DAYCHART_TESTING_TEST_UTIL_H_
#define DAYCHART_TESTING_TEST_UTIL_H_

#include <string>

#include "shared/platform/fake_platform.h"
#include "shared/run_time_error.h"
#include "testing/code_raised.h"

namespace daychart {

// Fails every call of `platform` on each of the programs' files in turn, at
// its first, second or third time (with EIO, which no call takes quietly),
// and runs `steps` on a copy of it each time. Returns a description of the
// first failure that `steps` let out as anything but a run-time error, "" if
// none did: every failure of the system must end in the report of a step.
template <typename Steps>
std::string FailureNotReported(const FakePlatform& platform, Steps steps) {
  for (const Call call : kEveryCall) {
    for (const char* name : {"DAYCHART.DAT", "DAYCHART.ANS", "DAYCHART.TMP",
                             "DAYCHART.LCK", ".", ""}) {
      for (int skip = 0; skip < 3; ++skip) {
        FakePlatform failing;
        failing.files = platform.files;
        failing.time = platform.time;
        failing.date = platform.date;
        failing.failures = {{call, name, EIO, skip}};
        try {
          steps(failing);
        } catch (const RunTimeError&) {
        } catch (const SystemError&) {
          return "call " + std::to_string(static_cast<int>(call)) + " on \"" +
                 name + "\", after " + std::to_string(skip);
        }
      }
    }
  }
  return "";
}

}  // namespace daychart

#endif  // DAYCHART_TESTING_TEST_UTIL_H_
