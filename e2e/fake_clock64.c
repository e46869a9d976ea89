// A clock for the end-to-end tests of a 32-bit target built with 64-bit time,
// preloaded into the programs: such a build reads the clock through
// __clock_gettime64, which libfaketime does not wrap. With
// DAYCHART_FAKE_TIME set to seconds since the epoch, CLOCK_REALTIME reads
// that second; every other clock, and the real time without the variable,
// come from the C library.
//
// Without _TIME_BITS=64, which the build sets for every 32-bit target,
// clock_gettime() here is the 32-bit one, and __clock_gettime64() can be
// defined beside it.
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

// The C library's struct __timespec64 on a 32-bit target.
struct timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};

// Returns 1 and sets *seconds if the realtime clock `clock` is faked.
static int FakeSeconds(clockid_t clock, int64_t* seconds) {
  if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE) return 0;
  const char* text = getenv("DAYCHART_FAKE_TIME");
  if (text == NULL || *text == '\0') return 0;
  *seconds = strtoll(text, NULL, 10);
  return 1;
}

int __clock_gettime64(clockid_t clock, struct timespec64* now) {
  int64_t seconds;
  if (FakeSeconds(clock, &seconds)) {
    now->tv_sec = seconds;
    now->tv_nsec = 0;
    now->padding = 0;
    return 0;
  }
  int (*real)(clockid_t, struct timespec64*);
  *(void**)&real = dlsym(RTLD_NEXT, "__clock_gettime64");
  return real(clock, now);
}

// What a build with a 32-bit time_t would read: past 2038 it fails as the C
// library's does.
int clock_gettime(clockid_t clock, struct timespec* now) {
  int64_t seconds;
  if (FakeSeconds(clock, &seconds)) {
    if ((time_t)seconds != seconds) {
      errno = EOVERFLOW;
      return -1;
    }
    now->tv_sec = (time_t)seconds;
    now->tv_nsec = 0;
    return 0;
  }
  int (*real)(clockid_t, struct timespec*);
  *(void**)&real = dlsym(RTLD_NEXT, "clock_gettime");
  return real(clock, now);
}
