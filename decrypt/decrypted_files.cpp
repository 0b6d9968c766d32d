// The identities of the files decrypted in this run: decrypting one twice destroys it.
#include "decrypt_file.hpp"

#include <set>
#include <utility>

namespace {
std::set<std::pair<dev_t, ino_t>>& decrypted_identities() {
    static std::set<std::pair<dev_t, ino_t>> identities;
    return identities;
}
} // namespace

bool was_decrypted(const struct stat& st) {
    return decrypted_identities().count({st.st_dev, st.st_ino}) != 0;
}

void record_decrypted(const struct stat& st) {
    decrypted_identities().insert({st.st_dev, st.st_ino});
}

void forget_decrypted_files() {
    decrypted_identities().clear();
}
