// The note reader on ELF files made here: both classes, both byte orders, sections or segments.
#include "host/common/report.hpp"
#include "host/tables/elf_note.hpp"
#include "tests/support/elf_files.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
using test_support::elf_file_bytes;
using test_support::elf_note_bytes;

// The layout of one generated file: its class, its byte order, and whether notes are reached
// through sections or segments.
struct elf_case {
    const char* name;
    bool is_64;
    bool little;
    bool sections;
};

// Each case's bytes are written to binary in the fixture's own temporary directory, and the lookup
// is for owner unseal with type 1.
class elf_note : public testing::TestWithParam<elf_case> {
  protected:
    note_lookup read(const std::string& bytes, std::vector<unsigned char>* description) {
        test_support::write_file(dir_ / "binary", bytes);
        return read_elf_note((dir_ / "binary").c_str(), "unseal", 1, description);
    }
    test_support::temp_dir dir_;
};

const std::string fingerprint(32, '\xa5');

TEST_P(elf_note, is_found_past_other_notes) {
    const bool little = GetParam().little;
    // The match is the last of three notes. The first has another owner and the second is unseal's
    // but of type 2, so both owner and type must be compared.
    const std::string notes = elf_note_bytes("GNU", 1, "abcd", little) +
                              elf_note_bytes("unseal", 2, "wrong type", little) +
                              elf_note_bytes("unseal", 1, fingerprint, little);
    std::vector<unsigned char> description;
    ASSERT_EQ(
        read(elf_file_bytes(GetParam().is_64, little, GetParam().sections, notes), &description),
        note_lookup::found);
    EXPECT_EQ(std::string(description.begin(), description.end()), fingerprint);
}

TEST_P(elf_note, a_note_running_past_its_area_is_not_read) {
    const bool little = GetParam().little;
    // The final argument to elf_note_bytes makes the note reach past the notes area. The reader
    // gives absent for it, not failed.
    const std::string notes = elf_note_bytes("unseal", 1, fingerprint, little, 4096);
    std::vector<unsigned char> description;
    EXPECT_EQ(
        read(elf_file_bytes(GetParam().is_64, little, GetParam().sections, notes), &description),
        note_lookup::absent);
}

// These are the same five layouts: three with sections and two with segments, each named by its
// own name field.
INSTANTIATE_TEST_SUITE_P(files, elf_note,
                         testing::Values(elf_case{"elf32_little_sections", false, true, true},
                                         elf_case{"elf32_big_sections", false, false, true},
                                         elf_case{"elf64_little_sections", true, true, true},
                                         elf_case{"elf64_big_segments", true, false, false},
                                         elf_case{"elf32_little_segments", false, true, false}),
                         [](const testing::TestParamInfo<elf_case>& info) {
                             return std::string(info.param.name);
                         });

TEST(elf_note_file, not_an_elf_file_or_cut_short) {
    test_support::temp_dir dir;
    set_report_program("seal");
    std::vector<unsigned char> description;
    // The inputs are a script and six bytes of an ELF identification, far short of a header. The
    // literal is split so that E and F do not join the \x7f escape.
    for (const std::string& bytes : {std::string("#!/bin/sh\n"), std::string("\x7f"
                                                                             "ELF\x01\x01",
                                                                             6)}) {
        test_support::write_file(dir / "file", bytes);
        // This is set to found first, so the check that follows shows the call wrote failed.
        note_lookup found = note_lookup::found;
        EXPECT_EQ(test_support::standard_error_of([&] {
                      found = read_elf_note((dir / "file").c_str(), "unseal", 1, &description);
                  }),
                  "seal: " + dir / "file" + ": not an ELF file\n");
        EXPECT_EQ(found, note_lookup::failed);
    }
}
} // namespace
