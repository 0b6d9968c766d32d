# 64-bit ARM Linux, with Debian's cross compiler and the arm64 libraries
# (libssl-dev:arm64, libgtest-dev:arm64); programs built for it run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The target's libraries are in the multiarch directories /usr/lib/aarch64-linux-gnu, and
# pkg-config, which find_package(OpenSSL) asks first, must describe those, not the host's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Programs run on the target's own run-time libraries, Debian's multiarch ones: the cross
# toolchain's copy of glibc under /usr/aarch64-linux-gnu is another build, and its ld.so with the
# multiarch libc.so.6 breaks forked children (they crash on armhf, hang on arm64).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
