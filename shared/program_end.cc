#include "shared/program_end.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

namespace daychart {

namespace {

// Once malloc() has failed, even throwing std::bad_alloc needs memory: its
// exception object is malloc()ed, or else taken from the run time's
// emergency pool, which was itself malloc()ed before main() and is simply
// missing when that failed. With neither, the run aborts. So a reserve is
// set aside first; the first allocation to fail gives it back and throws
// into the space it leaves.
//
// The reserve is larger than that pool (72704 bytes with GCC 12 on 64-bit)
// and smaller than malloc()'s mmap threshold (128 KiB), so that it comes
// from the heap as the pool did: where the pool could not be had, neither
// can the reserve, and the run reports at once. Without the pool it could
// not throw even for a missing file.
constexpr size_t kReserveBytes = 80 * 1024;

void* reserve = nullptr;

void ReleaseReserve() {
  std::free(reserve);
  reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

// Sets the reserve aside with its handler for as long as it lives, and
// gives both back however the run leaves.
class Reserved {
 public:
  Reserved() {
    reserve = std::malloc(kReserveBytes);
    held_ = reserve != nullptr;
    if (held_) previous_ = std::set_new_handler(ReleaseReserve);
  }
  Reserved(const Reserved&) = delete;
  Reserved& operator=(const Reserved&) = delete;
  ~Reserved() {
    if (held_) std::set_new_handler(previous_);
    std::free(reserve);
    reserve = nullptr;
  }

  bool held() const { return held_; }

 private:
  bool held_ = false;
  std::new_handler previous_ = nullptr;
};

// Prints the report of `error`, waits for a key at a console and returns the
// exit status. It neither allocates nor throws: memory may have run out.
int EndWithError(Platform& platform, const Program& program,
                 const RunTimeError& error) {
  platform.WriteOutput(FormatReport(program, error).text());
  if (platform.IsConsole()) {
    platform.WriteOutput("\r\nHit any key to return to system");
    platform.WaitForKey();
    platform.WriteOutput("\r\n");
  }
  return error.code();
}

}  // namespace

Report FormatReport(const Program& program, const RunTimeError& error) {
  Report report;
  const auto append = [&report](std::string_view text) {
    const size_t room = sizeof report.bytes - report.size;
    const size_t length = text.size() < room ? text.size() : room;
    std::memcpy(report.bytes + report.size, text.data(), length);
    report.size += length;
  };
  append("\r\n");
  append(error.what());
  append(" in ");
  if (program.reports_line) append("line No line number in ");
  append("module ");
  append(program.name);
  append(" at address ");
  append(error.location());
  append("\r\n");
  return report;
}

int RunProgram(Platform& platform, const Program& program,
               void (*steps)(Platform&)) {
  const Reserved reserved;
  if (!reserved.held()) {
    return EndWithError(platform, program,
                        RunTimeError(kOutOfMemory, Step::kAnywhere, ENOMEM));
  }
  // Made now: once the watchdog writes it, the run may have no memory left.
  const Report outlasted =
      FormatReport(program, RunTimeError(kDeviceIoError, Step::kOutlasted));
  std::optional<RunTimeError> error;
  try {
    AtStep(Step::kOutlasted, [&] {
      platform.ArmWatchdog(outlasted.text(), kDeviceIoError, kRunSeconds);
    });
    steps(platform);
  } catch (const std::bad_alloc&) {
    error.emplace(kOutOfMemory, Step::kAnywhere, ENOMEM);
  } catch (const RunTimeError& raised) {
    error = raised;
  }
  // The files the steps held are closed by now, as they unwound; what is
  // left is the report and the key wait, which no watchdog may cut short
  // (nor leave the terminal without echo).
  platform.DisarmWatchdog();
  return error ? EndWithError(platform, program, *error) : 0;
}

}  // namespace daychart
