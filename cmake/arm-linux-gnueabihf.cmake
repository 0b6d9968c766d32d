# 32-bit ARMv7 hard-float Linux, with Debian's cross compiler and the armhf libraries
# (libssl-dev:armhf, libgtest-dev:armhf); programs built for it run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC's notes that 7.1 changed how some arguments are passed matter only to objects built by
# older compilers; everything here comes from one.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
# The target's libraries are in the multiarch directories /usr/lib/arm-linux-gnueabihf, and
# pkg-config, which find_package(OpenSSL) asks first, must describe those, not the host's.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Programs run on the target's own run-time libraries, Debian's multiarch ones: the cross
# toolchain's copy of glibc under /usr/arm-linux-gnueabihf is another build, and its ld.so with the
# multiarch libc.so.6 breaks forked children (they crash on armhf, hang on arm64).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
