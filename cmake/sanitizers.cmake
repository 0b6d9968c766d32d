# Build type Asan: AddressSanitizer and UndefinedBehaviorSanitizer, every finding fatal.
#   cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Asan
# Plain variables: CMake has already made empty cache entries for the build type's flags.
# -g1: the line tables, which is all a sanitizer's report needs, in well under half the time full
# debugging information takes to build.
set(unseal_sanitizers "-fsanitize=address,undefined")
set(CMAKE_CXX_FLAGS_ASAN
    "-O1 -g1 ${unseal_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer")
set(CMAKE_EXE_LINKER_FLAGS_ASAN "${unseal_sanitizers}")
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "${unseal_sanitizers}")
set(CMAKE_MODULE_LINKER_FLAGS_ASAN "${unseal_sanitizers}")

# The tests learn from UNSEAL_SANITIZED which of them cannot run under the sanitizers.
string(TOUPPER "${CMAKE_BUILD_TYPE}" unseal_build_type)
if(unseal_build_type STREQUAL "ASAN")
  set(UNSEAL_SANITIZED ON)
else()
  set(UNSEAL_SANITIZED OFF)
endif()
