// Whether files that fail to decrypt point to another key than the tables'. Under a wrong key a
// file's last block decrypts to random bytes, and about 1 in 256 of them end in a valid padding
// all the same (0x01, or 0x02 0x02, ...), so a package of many files sealed with another key
// has a few files that seem to decrypt: "nearly every file fails" is the sign, not "every".
#pragma once

#include <cstddef>

// At least two of sealed_files fail, and the others are no more than a wrong key leaves by
// chance: at most one and one in 32 of sealed_files (a wrong key gives one in 255 on average; a
// package of 300 files exceeds ten with a chance below 1 in 10^8).
bool looks_like_another_key(size_t sealed_files, size_t failed);
