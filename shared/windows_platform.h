// The platform on Windows: plain Win32 calls on wide-character names.

#ifndef DAYCHART_SHARED_WINDOWS_PLATFORM_H_
#define DAYCHART_SHARED_WINDOWS_PLATFORM_H_

#include "shared/platform.h"

namespace daychart {

class WindowsPlatform final : public Platform {
 public:
  // Turns off the system's message boxes for a drive that is not ready and
  // the like, so that such a failure is a run-time error instead of a
  // dialog that nobody at an unattended board answers.
  WindowsPlatform();

  std::unique_ptr<File> OpenFile(const std::string& name, Open how) override;
  std::unique_ptr<File> CreateFile(const std::string& name) override;
  void RenameFile(const std::string& from, const std::string& to) override;
  void RemoveFile(const std::string& name) override;
  std::unique_ptr<Directory> OpenDirectory() override;
  std::unique_ptr<FileLock> LockFile(const std::string& name, unsigned mode,
                                     int seconds) override;
  TimeOfDay LocalTime() override;
  Date LocalDate() override;
  bool IsConsole() override;
  void WriteOutput(std::string_view text) override;
  void WaitForKey() override;
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_WINDOWS_PLATFORM_H_
