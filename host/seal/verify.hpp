// seal --verify: would unseal's final call succeed for every file it decrypts? Read-only.
#pragma once

#include "host/tables/key_and_iv.hpp"
#include "package/package.hpp"

#include <string>

struct verify_options {
    bool trailer;       // flash.bin ends in the 8-byte trailer
    bool trailer_given; // --trailer was given; either way the bytes must be trailer_bytes
    unsigned char trailer_bytes[sealed_file::flash_trailer];
    const char* device_binary; // or null: the unseal build whose key is compared
    bool strict_links;         // links as seal --strict-links takes them
};

// 0 when every file of the sealed tree at top that unseal decrypts is a positive whole number
// of blocks ending in a padding that is valid under material, and flash.bin's trailer is as
// told; one line saying exactly that. Else a line per problem (up to a limit), a count, and what
// most likely went wrong. With a device binary, also whether it carries the key of material.
[[nodiscard]] int verify_sealed_tree(const std::string& top, const verify_options& options,
                                     const key_and_iv& material);
