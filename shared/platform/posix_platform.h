// The platform on Linux and other POSIX systems.

#ifndef DAYCHART_SHARED_PLATFORM_POSIX_PLATFORM_H_
#define DAYCHART_SHARED_PLATFORM_POSIX_PLATFORM_H_

#include <optional>
#include <string_view>
#include <vector>

#include "shared/platform/platform.h"

namespace daychart {

// What a line of /proc/self/mountinfo tells of its mount: its ID, its device
// and, for a FUSE file system ("fuse" or "fuseblk", with a subtype or
// without), the user who mounted it (Platform::kUnknownUser where the line
// does not say).
struct MountLine {
  unsigned long long id = 0;
  unsigned major = 0, minor = 0;
  std::optional<unsigned> fuse_user;
};

// Returns what `line` (without its line end) tells, nullopt where it is not
// of the table's form.
std::optional<MountLine> ReadMountLine(std::string_view line);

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

 private:
  std::vector<int> removed_;  // what RemoveFile() removed, held
};

}  // namespace daychart

#endif  // DAYCHART_SHARED_PLATFORM_POSIX_PLATFORM_H_
