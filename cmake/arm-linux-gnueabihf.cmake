# Cross-builds for 32-bit Arm Linux with hardware floating point (a Raspberry
# Pi OS 32-bit board) with Debian's crossbuild-essential-armhf; the armhf
# preset runs the tests under qemu-arm.
#
# The preset's emulator runs the programs on this toolchain's own libraries:
# qemu's -L finds its loader, LD_LIBRARY_PATH its C library. Without the
# latter, Debian's multiarch C library for armhf, where installed (the
# target's libfaketime brings it), comes first, and a C library of another
# build than the loader breaks threads.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries and headers of the target only; programs (python3) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
