// CodeRaised(), which the unit tests and the fuzz targets share.

#ifndef DAYCHART_TESTING_CODE_RAISED_H_
#define DAYCHART_TESTING_CODE_RAISED_H_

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

#endif  // DAYCHART_TESTING_CODE_RAISED_H_
