// Which key does a device build carry? The fingerprint in its note, never the key.
#pragma once

#include <string>

// The hex fingerprint of the key the unseal binary at path was built with. 0, or -1 with
// "BINARY: reason" in *error.
[[nodiscard]] int read_build_fingerprint(const char* path, std::string* fingerprint,
                                         std::string* error);
