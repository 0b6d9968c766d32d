# What the ARM toolchain files share, included by each after it has set unseal_cross_triplet and
# unseal_cross_emulator: Debian's cross compiler for that triplet and the target's own packages
# (libssl-dev:ARCH, libgtest-dev:ARCH, libstdc++6:ARCH), its programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${unseal_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${unseal_cross_triplet}-g++)
# The target's libraries are in the multiarch directories /usr/lib/TRIPLET, and pkg-config,
# which find_package(OpenSSL) asks first, must describe those, not the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${unseal_cross_triplet})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${unseal_cross_triplet}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH /usr/${unseal_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Programs run on the target's own run-time libraries, Debian's multiarch ones: the cross
# toolchain's copy of glibc under /usr/TRIPLET is another build, and its ld.so with the multiarch
# libc.so.6 breaks forked children (they crash on armhf, hang on arm64).
set(CMAKE_CROSSCOMPILING_EMULATOR ${unseal_cross_emulator} -L /)
