// The ELF reader on files made here: the note in both classes, both byte orders, sections or
// segments; the class, machine and loader a program's headers give.
#include "host/common/report.hpp"
#include "host/tables/elf_file.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/elf_files.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
using test_support::elf_file_bytes;
using test_support::elf_note_bytes;
using test_support::put_number;

// One file layout for the note tests: the ELF class, the byte order, and whether the notes are
// reached through sections or through segments.
struct elf_case {
    const char* name;
    bool is_64;
    bool little;
    bool sections;
};

// Each test writes its bytes to the file binary in a fresh temporary directory, then looks up the
// note whose owner is unseal and whose type is 1.
class elf_note : public testing::TestWithParam<elf_case> {
  protected:
    note_lookup read(const std::string& bytes, std::vector<unsigned char>* description) {
        test_support::write_file(dir_ / "binary", bytes);
        return read_elf_note((dir_ / "binary").c_str(), "unseal", 1, description);
    }
    test_support::temp_dir dir_;
};

// The description the tests look for is 32 equal bytes, so a match shows the whole description was
// copied and not just a prefix.
const std::string fingerprint(32, '\xa5');

// Only the fourth note matches both owner and type. unseaL differs from unseal only in letter
// case, so owners must be compared exactly, and the third note has the right owner but type 2.
TEST_P(elf_note, is_found_past_other_notes) {
    const bool little = GetParam().little;
    // Another owner's of the same length and type, then unseal's of another type.
    const std::string notes = elf_note_bytes("GNU", 1, "abcd", little) +
                              elf_note_bytes("unseaL", 1, "another owner", little) +
                              elf_note_bytes("unseal", 2, "wrong type", little) +
                              elf_note_bytes("unseal", 1, fingerprint, little);
    std::vector<unsigned char> description;
    ASSERT_EQ(
        read(elf_file_bytes(GetParam().is_64, little, GetParam().sections, notes), &description),
        note_lookup::found);
    // The description comes back byte for byte.
    EXPECT_EQ(std::string(description.begin(), description.end()), fingerprint);
}

TEST_P(elf_note, a_note_running_past_its_area_is_not_read) {
    const bool little = GetParam().little;
    // The final argument to elf_note_bytes makes this note claim more than the notes area holds.
    // Such a note counts as not there, so the result is absent rather than failed.
    const std::string notes = elf_note_bytes("unseal", 1, fingerprint, little, 4096);
    std::vector<unsigned char> description;
    EXPECT_EQ(
        read(elf_file_bytes(GetParam().is_64, little, GetParam().sections, notes), &description),
        note_lookup::absent);
}

// There are five layouts covering both classes and both byte orders: three reach the notes through
// sections and two through segments.
INSTANTIATE_TEST_SUITE_P(files, elf_note,
                         testing::Values(elf_case{"elf32_little_sections", false, true, true},
                                         elf_case{"elf32_big_sections", false, false, true},
                                         elf_case{"elf64_little_sections", true, true, true},
                                         elf_case{"elf64_big_segments", true, false, false},
                                         elf_case{"elf32_little_segments", false, true, false}),
                         test_support::case_name());

TEST(elf_note_file, not_an_elf_file_or_cut_short) {
    test_support::temp_dir dir;
    set_report_program("seal");
    std::vector<unsigned char> description;
    // Neither input is an ELF file: a shell script, and six bytes of an ELF identification, far
    // short of a header. The literal is split after \x7f so that E and F are not read as more hex
    // digits of that escape.
    for (const std::string& bytes : {std::string("#!/bin/sh\n"), std::string("\x7f"
                                                                             "ELF\x01\x01",
                                                                             6)}) {
        test_support::write_file(dir / "file", bytes);
        // This starts as found, so the check below shows the call itself wrote failed.
        note_lookup found = note_lookup::found;
        // Each input gets one message on standard error, with the program name set above, the
        // path, and the cause.
        EXPECT_EQ(test_support::standard_error_of([&] {
                      found = read_elf_note((dir / "file").c_str(), "unseal", 1, &description);
                  }),
                  "seal: " + dir / "file" + ": not an ELF file\n");
        EXPECT_EQ(found, note_lookup::failed);
    }
}

// A program's header as a linker writes it: class, machine, and its program headers, one of
// them PT_INTERP when it is dynamically linked; cut to keep bytes when keep is not 0.
std::string program_file(bool is_64, unsigned machine, bool interpreter, size_t keep = 0) {
    // The file is little-endian, uses segments and has no notes. The program header table is then
    // placed by hand at the current end of the bytes.
    std::string bytes = elf_file_bytes(is_64, true, false, "");
    // e_machine is two bytes at offset 0x12 in both classes.
    put_number(&bytes, 0x12, machine, 2, true);
    // Program header entries are 56 bytes in ELF64 and 32 bytes in ELF32.
    const size_t entry = is_64 ? 56 : 32;
    const size_t table = bytes.size();
    // A zero is written at the last byte of the second entry first, so that both entries lie
    // inside the bytes before their fields are set.
    put_number(&bytes, table + 2 * entry - 1, 0, 1, true);
    put_number(&bytes, table, 1, 4, true); // PT_LOAD
    // The second entry is PT_INTERP (3) for a dynamic program and PT_PHDR (6) otherwise, so only
    // the interpreter flag differs between the static and dynamic cases.
    put_number(&bytes, table + entry, interpreter ? 3 : 6, 4, true);
    // e_phoff is eight bytes at 0x20 in ELF64 and four bytes at 0x1c in ELF32.
    put_number(&bytes, is_64 ? 0x20 : 0x1c, table, is_64 ? 8 : 4, true);
    // e_phentsize, then e_phnum set to two entries on the next line.
    put_number(&bytes, is_64 ? 0x36 : 0x2a, entry, 2, true);
    put_number(&bytes, is_64 ? 0x38 : 0x2c, 2, 2, true);
    // keep cuts the file short; this is how the truncated cases below are made.
    if (keep != 0)
        bytes.resize(keep);
    return bytes;
}

struct target_case {
    const char* name;
    std::string bytes;
    elf_target_lookup lookup;
    bool is_64;
    unsigned machine;
    bool interpreter;
};

class elf_target_file : public testing::TestWithParam<target_case> {};

// The test reads the file's class, its machine, and whether it names a loader.
TEST_P(elf_target_file, gives_the_class_machine_and_loader) {
    const target_case& c = GetParam();
    test_support::temp_dir dir;
    test_support::write_file(dir / "binary", c.bytes);
    elf_target target;
    ASSERT_EQ(read_elf_target((dir / "binary").c_str(), &target), c.lookup);
    // Truncated and not-ELF cases stop here, so their is_64, machine and interpreter fields are
    // never compared.
    if (c.lookup != elf_target_lookup::read)
        return;
    EXPECT_EQ(target.is_64, c.is_64);
    EXPECT_EQ(target.machine, c.machine);
    EXPECT_EQ(target.has_interpreter, c.interpreter);
}

// 0x30 is 48 bytes, short of the 52-byte ELF32 header, and 0x3f is 63, one short of the 64-byte
// ELF64 header. 0x60 keeps the ELF32 header but cuts into the program headers. All three are
// truncated, while an empty file and a script are not ELF at all.
INSTANTIATE_TEST_SUITE_P(
    programs, elf_target_file,
    testing::Values(target_case{"arm_static", program_file(false, 40, false),
                                elf_target_lookup::read, false, 40, false},
                    target_case{"arm_dynamic", program_file(false, 40, true),
                                elf_target_lookup::read, false, 40, true},
                    target_case{"aarch64_static", program_file(true, 183, false),
                                elf_target_lookup::read, true, 183, false},
                    target_case{"x86_64_dynamic", program_file(true, 62, true),
                                elf_target_lookup::read, true, 62, true},
                    target_case{"program_headers_cut", program_file(false, 40, true, 0x60),
                                elf_target_lookup::truncated, false, 0, false},
                    target_case{"elf32_header_cut", program_file(false, 40, false, 0x30),
                                elf_target_lookup::truncated, false, 0, false},
                    target_case{"elf64_header_cut", program_file(true, 183, false, 0x3f),
                                elf_target_lookup::truncated, false, 0, false},
                    target_case{"empty", "", elf_target_lookup::not_elf, false, 0, false},
                    target_case{"a_script", "#!/bin/sh\nexit 0\n", elf_target_lookup::not_elf,
                                false, 0, false}),
    test_support::case_name());

// A directory gives failed with one message naming its path; it is not classed as not_elf.
TEST(elf_target_file, a_directory_is_reported) {
    test_support::temp_dir dir;
    set_report_program("unseal-preflight");
    elf_target target;
    elf_target_lookup found = elf_target_lookup::read;
    EXPECT_EQ(test_support::standard_error_of(
                  [&] { found = read_elf_target(dir.path().c_str(), &target); }),
              "unseal-preflight: " + dir.path() +
                  ": not a regular file, so not a build of unseal\n");
    EXPECT_EQ(found, elf_target_lookup::failed);
}
} // namespace
