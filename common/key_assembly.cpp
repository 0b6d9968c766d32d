// Assembles the key and IV: tables -> hex text in the blocks -> bytes, decoded in place.
#include "key_assembly.hpp"
#include "common/hex.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
using namespace key_tables;

constexpr size_t block_size = 1025;

// A working copy of one table: cell 0 of each row is its count, cells 1.. its positions.
template <int Cells> using working_table = unsigned char[digit_rows][Cells];

template <int Cells>
void copy_table(const unsigned char (&rows)[digit_rows][Cells - 1], working_table<Cells>& work) {
    for (int d = 0; d < digit_rows; ++d) {
        work[d][0] = 0;
        std::memcpy(&work[d][1], rows[d], Cells - 1);
    }
}

// Counts a row's positions up to its first 0, turning each 255 into the position 0 it stands for.
void count_row(unsigned char* row, int cells) {
    if (row[1] == 0)
        return;
    int count = 0;
    for (int c = 1; c < cells && row[c] != 0; ++c) {
        if (row[c] == position_zero)
            row[c] = 0;
        ++count;
    }
    row[0] = static_cast<unsigned char>(count);
}

// Rows go in increasing digit order, so where two rows list a position the higher digit wins.
template <int Cells> void write_text(working_table<Cells>& table, unsigned char* block) {
    for (int d = 0; d < digit_rows; ++d) {
        count_row(table[d], Cells);
        for (int c = 1; c <= table[d][0]; ++c)
            block[table[d][c]] = static_cast<unsigned char>(hex_digit(d));
    }
}

// A position no row wrote holds 0, which counts as the digit 0.
int nibble_value(unsigned char c) {
    const int value = hex_digit_value(static_cast<char>(c));
    return value < 0 ? 0 : value;
}

// Byte k is written only after characters 2k and 2k+1 are read, so decoding in place is safe.
void decode_in_place(unsigned char* block, int bytes) {
    for (int k = 0; k < bytes; ++k)
        block[k] = static_cast<unsigned char>(16 * nibble_value(block[2 * k]) +
                                              nibble_value(block[2 * k + 1]));
    block[bytes] = 0;
}

struct free_deleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
using heap_block = std::unique_ptr<unsigned char, free_deleter>;

heap_block allocate_block() {
    return heap_block(static_cast<unsigned char*>(std::calloc(block_size, 1)));
}
} // namespace

int build_key_material_from(const position_tables& tables, unsigned char** key_out,
                            unsigned char** iv_out) {
    working_table<key_text_length> key_table;
    working_table<iv_text_length> iv_table;
    copy_table<key_text_length>(tables.key_rows, key_table);
    copy_table<iv_text_length>(tables.iv_rows, iv_table);

    *key_out = nullptr;
    *iv_out = nullptr;
    heap_block key = allocate_block();
    if (!key)
        return -1;
    heap_block iv = allocate_block();
    if (!iv)
        return -1;

    write_text(key_table, key.get());
    write_text(iv_table, iv.get());
    decode_in_place(key.get(), key_bytes);
    decode_in_place(iv.get(), iv_bytes);

    *key_out = key.release();
    *iv_out = iv.release();
    return 0;
}
