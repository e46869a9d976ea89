// What the unit tests and the fuzz targets share.

#ifndef DAYCHART_SHARED_TEST_UTIL_H_
#define DAYCHART_SHARED_TEST_UTIL_H_

#include "shared/run_time_error.h"

namespace daychart {

// Returns the code of the run-time error that `steps` raises, 0 if none.
template <typename Steps>
int CodeRaised(Steps steps) {
  try {
    steps();
  } catch (const RunTimeError& error) {
    return error.code();
  }
  return 0;
}

}  // namespace daychart

#endif  // DAYCHART_SHARED_TEST_UTIL_H_
