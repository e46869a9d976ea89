// Holds a file open as a viewer or a backup program does, in the tests of
// the programs' waits for it: "share_holder FILE MILLISECONDS [SHARE]"
// opens FILE to read, letting others only read it (SHARE "r", as given) or
// nothing at all ("-"), says "held" on its output, and closes it when the
// time is up. Its status: 0, or 2 where FILE could not be opened.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const DWORD share =
      argc > 3 && std::strcmp(argv[3], "-") == 0 ? 0 : FILE_SHARE_READ;
  const HANDLE held =
      ::CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 2;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(std::atoi(argv[2])));
  ::CloseHandle(held);
  return 0;
}
