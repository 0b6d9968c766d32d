// A guest's console as the guest's records make it, for the judge's rows: the same encoding as
// host/preflight/guest/records.sh, with whatever else a console may carry in between.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace preflight_test {

inline const std::string token = "0123456789abcdef0123456789abcdef";

// An entry the guest lists after the run that is not a regular file: find -type's letter, the
// path below the RAM disk, a link's text.
struct listed_entry {
    char type;
    std::string path;
    std::string link_text;
};

class guest_console {
  public:
    guest_console& say(const std::string& record) { return raw(token + " " + record); }
    // The stream's bytes as HEX records, 16 bytes each, as od -An -v -tx1 cuts them.
    guest_console& stream(const std::string& name, const std::string& bytes);
    guest_console& file(const std::string& path, uint64_t size, const std::string& sha256);
    // The stream "entries", as the guest's say_entries writes it.
    guest_console& entries(const std::vector<listed_entry>& listed);
    guest_console& raw(const std::string& line) {
        text_ += line + "\n";
        return *this;
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

std::string hex_of(const std::string& bytes);

} // namespace preflight_test
