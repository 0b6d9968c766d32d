# 64-bit ARM Linux (Debian's arm64); the rest is in debian-cross.cmake.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(unseal_cross_triplet aarch64-linux-gnu)
set(unseal_cross_emulator qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
