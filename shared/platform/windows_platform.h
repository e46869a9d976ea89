// The platform on Windows: plain Win32 calls on wide-character names.
//
// Where Windows has no such thing, the contract reads this way: a file's
// mode is its read-only attribute (0444 with it, 0666 without), and a mode
// without write bits gives it; files keep the owner Windows gave them and
// the permissions they inherit from their folder, so AccessAcl() is always
// nullopt. The lock is LockFileEx() on all of the lock file. A rename that
// another program's open handle refuses is tried again for 3 seconds, then
// raises EBUSY. An open, a create or a removal that another program's
// sharing refuses is tried again for 3 seconds each (the lock file's open
// until the lock's own time is up), then raises what the refusal gives.
// The folder, where another program holds it so that a handle that may
// flush it cannot be had, is asked again for 3 seconds, and then not
// flushed, as one this user may not write: a call is not lost to a flush.
// A read-only file is removed
// through a handle that ignores the attribute, or clears it where the file
// has no other name. A folder, which Windows refuses to an open, a removal or
// a rename over it as it refuses a file this user may not use, raises EISDIR
// as on POSIX. A console is one to ask at only where it has a window that
// somebody may see: KeyWaitFor() says which. A
// failing call raises the error that win32_codes.h gives, with the errno that
// stands for the Win32 error.

#ifndef DAYCHART_SHARED_PLATFORM_WINDOWS_PLATFORM_H_
#define DAYCHART_SHARED_PLATFORM_WINDOWS_PLATFORM_H_

#include <string_view>

#include "shared/platform/platform.h"

namespace daychart {

// How a console whose window is `visible` or not, of the window class
// `window_class`, is asked for a key after a report.
enum class KeyWait {
  kNone,      // not at all: nobody sees the window
  kUntilKey,  // until a key comes
  kBounded,   // for a minute at most: somebody may or may not be there
};
KeyWait KeyWaitFor(bool visible, std::wstring_view window_class);

class WindowsPlatform final : public Platform {
 public:
  // Turns off the system's message boxes for a drive that is not ready and
  // the like, so that such a failure is a run-time error instead of a
  // dialog that nobody at an unattended board answers.
  WindowsPlatform();

  std::unique_ptr<File> OpenFile(const std::string& name, Open how) override;
  std::unique_ptr<File> CreateFile(const std::string& name,
                                   unsigned mode) override;
  void RenameFile(const std::string& from, const std::string& to,
                  Rename how) override;
  void RemoveFile(const std::string& name) override;
  unsigned UserId() override;
  std::optional<unsigned> DirectoryMountedBy() override;
  std::unique_ptr<FileLock> LockFile(const std::string& name, unsigned mode,
                                     int seconds) override;
  TimeOfDay LocalTime() override;
  Date LocalDate() override;
  void ArmWatchdog(std::string_view report, int code, int seconds) override;
  void DisarmWatchdog() override;
  bool IsConsole() override;
  void WriteOutput(std::string_view text) override;
  void WaitForKey() override;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_WINDOWS_PLATFORM_H_
