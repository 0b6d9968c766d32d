// The key and IV the device assembles from tables, and tables for a given key.
#include "key_and_iv.hpp"

#include "common/key_assembly.hpp"

#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <utility>

using namespace key_tables;

namespace {
// Unbiased index below bound from the OS's random source.
int random_below(int bound, int* out) {
    // Bytes from limit up are drawn again, so each remainder is equally likely: for bound 10,
    // limit is 250 and each digit comes from 25 byte values.
    const unsigned limit = 256u - 256u % static_cast<unsigned>(bound);
    for (;;) {
        unsigned char byte;
        if (getrandom(&byte, 1, 0) != 1)
            return -1;
        if (byte < limit) {
            *out = byte % bound;
            return 0;
        }
    }
}

template <int Positions>
int fill_rows(const unsigned char* bytes, int text_length,
              unsigned char (&rows)[digit_rows][Positions]) {
    std::memset(rows, 0, sizeof rows);
    int counts[digit_rows] = {};
    for (int p = 0; p < text_length; ++p) {
        // Even positions take a byte's high nibble and odd ones its low: a first byte of 0xA3 puts
        // position 0, as position_zero, in row 10 and position 1 in row 3.
        const int nibble = p % 2 == 0 ? bytes[p / 2] >> 4 : bytes[p / 2] & 0x0f;
        if (counts[nibble] == Positions)
            return -1; // one digit at every position: the row cannot hold them all
        rows[nibble][counts[nibble]++] = static_cast<unsigned char>(p == 0 ? position_zero : p);
    }
    // A Fisher-Yates shuffle of each row's counts[d] positions, so the order written does not
    // follow the text.
    for (int d = 0; d < digit_rows; ++d)
        for (int i = counts[d] - 1; i > 0; --i) {
            int j;
            if (random_below(i + 1, &j) != 0)
                return -1;
            std::swap(rows[d][i], rows[d][j]);
        }
    return 0;
}
} // namespace

int assemble_key_and_iv(const position_tables& tables, key_and_iv* out) {
    unsigned char* key = nullptr;
    unsigned char* iv = nullptr;
    // The key and IV come back allocated and are freed here once copied.
    if (build_key_material_from(tables, &key, &iv) != 0)
        return -1;
    std::memcpy(out->key, key, key_bytes);
    std::memcpy(out->iv, iv, iv_bytes);
    std::free(key);
    std::free(iv);
    return 0;
}

int tables_for_key(const key_and_iv& material, position_tables* tables) {
    if (fill_rows(material.key, key_text_length, tables->key_rows) != 0)
        return -1;
    return fill_rows(material.iv, iv_text_length, tables->iv_rows);
}

int random_key_and_iv(key_and_iv* out) {
    // A short read counts as a failure as well.
    const ssize_t wanted = sizeof *out;
    return getrandom(out, sizeof *out, 0) == wanted ? 0 : -1;
}
