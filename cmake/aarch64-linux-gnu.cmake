# Cross-builds for 64-bit Arm Linux (a Raspberry Pi OS 64-bit board) with
# Debian's crossbuild-essential-arm64; the arm64 preset runs the tests under
# qemu-aarch64.
#
# The preset's emulator runs the programs on this toolchain's own libraries:
# qemu's -L finds its loader, LD_LIBRARY_PATH its C library. Without the
# latter, Debian's multiarch C library for arm64, where installed (the
# target's libfaketime brings it), comes first, and a C library of another
# build than the loader breaks threads.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers of the target only; programs (python3) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
