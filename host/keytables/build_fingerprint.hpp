// Which key does a device build carry? The fingerprint in its note, never the key.
#pragma once

#include <string>

// The hex fingerprint of the key the unseal binary at path was built with. 0, or -1 once
// "BINARY: reason" is reported.
[[nodiscard]] int read_build_fingerprint(const char* path, std::string* fingerprint);
