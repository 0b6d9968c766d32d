/*
 * Builds a guest's console text for tests, one line per record: stream cuts bytes into HEX records
 * of 16 bytes, file writes a FILE record with its path in hex, and entries joins the listed
 * entries into one stream.
 */
#include "guest_console.hpp"

#include "common/hex.hpp"

namespace preflight_test {

std::string hex_of(const std::string& bytes) {
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

guest_console& guest_console::stream(const std::string& name, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 16)
        say("HEX " + name + " " + hex_of(bytes.substr(at, 16)));
    return *this;
}

guest_console& guest_console::file(const std::string& path, uint64_t size,
                                   const std::string& sha256) {
    return say("FILE ramdisk " + std::to_string(size) + " " + sha256 + " " + hex_of(path));
}

guest_console& guest_console::entries(const std::vector<listed_entry>& listed) {
    std::string bytes;
    for (const listed_entry& entry : listed) {
        // Each entry is its type letter, NUL, the path after "./", NUL; a link ('l') adds its text
        // and a NUL.
        bytes += std::string(1, entry.type) + '\0' + "./" + entry.path + '\0';
        if (entry.type == 'l')
            bytes += entry.link_text + '\0';
    }
    return stream("entries", bytes);
}

} // namespace preflight_test
