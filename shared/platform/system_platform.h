// The platform of the system the programs are built for, which main() owns,
// and whether that system is Windows.

#ifndef DAYCHART_SHARED_PLATFORM_SYSTEM_PLATFORM_H_
#define DAYCHART_SHARED_PLATFORM_SYSTEM_PLATFORM_H_

#ifdef _WIN32
#include "shared/platform/windows_platform.h"
#else
#include "shared/platform/posix_platform.h"
#endif

namespace daychart {

#ifdef _WIN32
using SystemPlatform = WindowsPlatform;
inline constexpr bool kWindows = true;
#else
using SystemPlatform = PosixPlatform;
inline constexpr bool kWindows = false;
#endif

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_SYSTEM_PLATFORM_H_
