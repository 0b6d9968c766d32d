// The identities of the files a run must never take on again: those it has decrypted, since
// decrypting one twice destroys it, and the clear files, which any other name would rewrite.
#include "decrypt_file.hpp"

#include <set>
#include <utility>

namespace {
using identity_set = std::set<std::pair<dev_t, ino_t>>;

identity_set& decrypted_identities() {
    static identity_set identities;
    return identities;
}

identity_set& clear_file_identities() {
    static identity_set identities;
    return identities;
}
} // namespace

bool was_decrypted(const struct stat& st) {
    return decrypted_identities().count({st.st_dev, st.st_ino}) != 0;
}

void record_decrypted(const struct stat& st) {
    decrypted_identities().insert({st.st_dev, st.st_ino});
}

bool is_clear_file(const struct stat& st) {
    return clear_file_identities().count({st.st_dev, st.st_ino}) != 0;
}

void record_clear_file(const struct stat& st) {
    clear_file_identities().insert({st.st_dev, st.st_ino});
}

void forget_file_identities() {
    decrypted_identities().clear();
    clear_file_identities().clear();
}
