// The local time of day and date as the system clock gives them: the call
// recorder's slot and the chart's title are made of these.

#ifndef DAYCHART_SHARED_PLATFORM_CLOCK_H_
#define DAYCHART_SHARED_PLATFORM_CLOCK_H_

namespace daychart {

struct TimeOfDay {
  int hours = 0;  // 0 to 23
  int minutes = 0;
  int seconds = 0;
  int hundredths = 0;
};

struct Date {
  int month = 1;  // 1 to 12
  int day = 1;
  int year = 2000;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_CLOCK_H_
