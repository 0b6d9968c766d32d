# 32-bit ARMv7 hard-float Linux (Debian's armhf); the rest is in debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(unseal_cross_triplet arm-linux-gnueabihf)
set(unseal_cross_emulator qemu-arm)
# GCC's notes that 7.1 changed how some arguments are passed matter only to objects built by
# older compilers; everything here comes from one.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
