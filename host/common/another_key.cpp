/*
 * Integer test of whether failures outnumber what chance leaves under a wrong key.
 */
#include "another_key.hpp"

bool looks_like_another_key(size_t sealed_files, size_t failed) {
    if (failed < 2 || failed > sealed_files)
        return false;
    // Example: 300 files with 290 failed gives 320 <= 332, true; with 289 failed it gives 352,
    // false.
    return (sealed_files - failed) * 32 <= 32 + sealed_files;
}
