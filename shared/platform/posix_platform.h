// The platform on Linux and other POSIX systems.

#ifndef DAYCHART_SHARED_PLATFORM_POSIX_PLATFORM_H_
#define DAYCHART_SHARED_PLATFORM_POSIX_PLATFORM_H_

#include <vector>

#include "shared/platform/platform.h"

namespace daychart {

class PosixPlatform final : public Platform {
 public:
  // Ignores SIGXFSZ, so that a write past the file size limit fails as
  // "Disk full" instead of killing the run.
  PosixPlatform();
  ~PosixPlatform() override;

  std::unique_ptr<File> OpenFile(const std::string& name, Open how) override;
  std::unique_ptr<File> CreateFile(const std::string& name,
                                   unsigned mode) override;
  void RenameFile(const std::string& from, const std::string& to,
                  Rename how) override;
  void RemoveFile(const std::string& name) override;
  unsigned UserId() override;
  std::unique_ptr<FileLock> LockFile(const std::string& name, unsigned mode,
                                     int seconds) override;
  TimeOfDay LocalTime() override;
  Date LocalDate() override;
  bool IsConsole() override;
  void WriteOutput(std::string_view text) override;
  void WaitForKey() override;

 private:
  std::vector<int> removed_;  // what RemoveFile() removed, held
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_POSIX_PLATFORM_H_
