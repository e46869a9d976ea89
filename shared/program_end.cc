#include "shared/program_end.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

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
  reserve = std::malloc(kReserveBytes);
  if (reserve == nullptr) {
    return EndWithError(platform, program,
                        RunTimeError(kOutOfMemory, Step::kAnywhere, ENOMEM));
  }
  const std::new_handler previous = std::set_new_handler(ReleaseReserve);
  int status = 0;
  try {
    steps(platform);
  } catch (const std::bad_alloc&) {
    status = EndWithError(platform, program,
                          RunTimeError(kOutOfMemory, Step::kAnywhere, ENOMEM));
  } catch (const RunTimeError& error) {
    // The files the steps held are closed by now, as they unwound.
    status = EndWithError(platform, program, error);
  }
  std::set_new_handler(previous);
  std::free(reserve);
  reserve = nullptr;
  return status;
}

}  // namespace daychart
