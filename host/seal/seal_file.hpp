// One file of the sealed tree, copied or encrypted in fixed-size chunks: memory stays bounded
// whatever its size.
#pragma once

#include "host/tables/key_and_iv.hpp"
#include "seal_types.hpp"

#include <sys/types.h>

#include <ctime>
#include <string>

struct progress; // the progress line (progress.hpp), which the copying moves on

// Copies the file open at from_fd (named from in reports), or encrypts it (material not null) as
// one CBC stream from the IV, in fixed-size chunks, then appends trailer (not null:
// flash_trailer bytes). The new file gets mode and mtime; what is read must be expected_size
// bytes, the size the file had when it was scanned. 0, or -1 once reported.
[[nodiscard]] int seal_file(int from_fd, const std::string& from, const sealed_name& to,
                            mode_t mode, const timespec& mtime, long long expected_size,
                            const key_and_iv* material, const unsigned char* trailer, progress* p);
