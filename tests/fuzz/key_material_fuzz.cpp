// libFuzzer target: build_key_material_from on arbitrary table values.
//
// The input fills the key table's rows and then the IV table's (missing bytes are 0). Whatever
// the cells hold, the builder must stay inside its two 1025-byte blocks and its working copies
// (AddressSanitizer watches), and each block must come out as a plain model of the rules says:
// every listed position, up to a row's first 0, gets the row's digit (255 meaning position 0,
// the later row winning), then the text is read as bytes, high nibble first.
#include "common/key_assembly.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
using namespace key_tables;

constexpr int block_size = 1025;

[[noreturn]] void violated(const char* what) {
    fprintf(stderr, "key_material_fuzz: %s\n", what);
    abort();
}

int model_nibble(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// rows[d] holds cells 1 to positions of row d.
void model_block(const unsigned char* rows, int positions, int text_bytes, unsigned char* block) {
    std::memset(block, 0, block_size);
    for (int d = 0; d < digit_rows; ++d) {
        const unsigned char* row = rows + d * positions;
        for (int c = 0; c < positions && row[c] != 0; ++c)
            block[row[c] == position_zero ? 0 : row[c]] =
                static_cast<unsigned char>("0123456789abcdef"[d]);
    }
    for (int k = 0; k < text_bytes; ++k)
        block[k] = static_cast<unsigned char>(16 * model_nibble(block[2 * k]) +
                                              model_nibble(block[2 * k + 1]));
    block[text_bytes] = 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    position_tables tables;
    std::memset(&tables, 0, sizeof tables);
    std::memcpy(&tables, data, size < sizeof tables ? size : sizeof tables);
    const position_tables before = tables;

    unsigned char* key = nullptr;
    unsigned char* iv = nullptr;
    if (build_key_material_from(tables, &key, &iv) != 0)
        violated("failed without an allocation failure");
    if (key == nullptr || iv == nullptr)
        violated("returned 0 without both blocks");
    if (std::memcmp(&before, &tables, sizeof tables) != 0)
        violated("changed the caller's tables");

    unsigned char expected[block_size];
    model_block(&tables.key_rows[0][0], key_row_positions, key_bytes, expected);
    if (std::memcmp(key, expected, block_size) != 0)
        violated("the key block differs from the model");
    model_block(&tables.iv_rows[0][0], iv_row_positions, iv_bytes, expected);
    if (std::memcmp(iv, expected, block_size) != 0)
        violated("the IV block differs from the model");

    std::free(key);
    std::free(iv);
    return 0;
}
