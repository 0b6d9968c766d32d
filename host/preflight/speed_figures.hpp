// The speed line of a run: unseal beside the in-place limit and the bare cipher, from their
// figure records' fields.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// "unseal R MiB/s, in-place limit L MiB/s, bare cipher C MiB/s; unseal at R/L of the limit,
// in-place limit at L/C of the bare cipher" from unseal's bytes and seconds and the figures'
// fields of the other two (bytes=N seconds=S; not measured without them); in G instructions
// when counted. Below 16 MiB the run's fixed costs (the services, the remount) outweigh the
// decryption: no figure.
std::string speed_line(uint64_t bytes, const std::string& seconds,
                       const std::map<std::string, std::string>& limit,
                       const std::map<std::string, std::string>& cipher, bool counted);
