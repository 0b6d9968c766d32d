// The guest's records: what the parser takes and what it leaves as the console's other text,
// and the guest's own emitters (records.sh, describe-file) run here, on names with every byte.
#include "guest_console.hpp"
#include "host/preflight/guest_protocol.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/run_result.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>

namespace {
using preflight_test::guest_console;
using preflight_test::hex_of;
using preflight_test::token;

// A digest of the right length, 64 hex digits, where the digest's value does not matter.
const std::string digest_a(64, 'a');

// One console text and how many of its lines the parser should put in each of three places.
struct console_case {
    const char* name;
    std::string console;
    size_t files;       // FILE records taken
    size_t other_lines; // lines left as text
    size_t malformed;   // lines with the token that follow no rule
};

class guest_records : public testing::TestWithParam<console_case> {};

// Only a line that begins with the token and one space is a record; any other line stays as the
// console's text, and a record that breaks a rule is counted as malformed, not dropped.
TEST_P(guest_records, are_taken_only_with_the_token_and_well_formed) {
    const console_case& c = GetParam();
    const guest_report report = parse_guest_console(c.console, token);
    EXPECT_EQ(report.files.size(), c.files);
    EXPECT_EQ(report.other_lines.size(), c.other_lines);
    EXPECT_EQ(report.malformed.size(), c.malformed);
}

// A well-formed FILE record without its token; the cases below set it behind different prefixes,
// so only where the token stands decides whether it is taken.
const std::string forged_file = "FILE ramdisk 10 " + digest_a + " " + hex_of("setup/x");

// A RAN record may have a field with an empty value ("pid="), while a RUN word with no "=" is
// malformed; a RAN record needs a case name and allows only name=value words after it.
INSTANTIATE_TEST_SUITE_P(
    consoles, guest_records,
    testing::Values(
        console_case{"a_record", token + " " + forged_file + "\n", 1, 0, 0},
        console_case{"a_record_ended_by_cr_lf", token + " " + forged_file + "\r\n", 1, 0, 0},
        // What the old tags looked like, as a name with a newline makes find print them.
        console_case{"the_old_tag", "DEVICE-FILE 10 " + digest_a + " " + hex_of("setup/x") + "\n",
                     0, 1, 0},
        console_case{"another_token", "fedcba9876543210fedcba9876543210 " + forged_file + "\n", 0,
                     1, 0},
        console_case{"the_token_inside_a_line", "find: /mnt/x" + token + " " + forged_file + "\n",
                     0, 1, 0},
        console_case{"the_token_without_its_space", token + forged_file + "\n", 0, 1, 0},
        console_case{"odd_hex", token + " HEX stdout 4a4\n", 0, 0, 1},
        console_case{"no_hex_digits", token + " HEX stdout 4g\n", 0, 0, 1},
        console_case{"a_short_digest", token + " FILE ramdisk 10 " + std::string(63, 'a') + " 61\n",
                     0, 0, 1},
        console_case{"a_size_that_is_no_number", token + " FILE ramdisk 1e9 " + digest_a + " 61\n",
                     0, 0, 1},
        console_case{"an_unknown_tag", token + " FLIE ramdisk\n", 0, 0, 1},
        console_case{"a_field_without_a_value", token + " RUN status\n", 0, 0, 1},
        console_case{"a_case_s_run", token + " RAN full_run status=0 pid= exists:a=0\n", 0, 0, 0},
        console_case{"a_case_s_run_with_a_word_that_is_no_field",
                     token + " RAN full_run status=0 PASS\n", 0, 0, 1},
        console_case{"a_case_s_run_without_its_name", token + " RAN\n", 0, 0, 1}),
    test_support::case_name());

// Each case's run in the order it came, twice if the guest said it twice, its fields as given.
TEST(guest_records, keep_every_case_s_run_with_its_fields) {
    guest_console console;
    // Case a is said twice, before and after b, to show that runs are kept in order and not merged
    // by name.
    console.say("RAN a status=3 pid= exists:flash.pkg=1").say("RAN b hung=1").say("RAN a status=0");
    const guest_report report = parse_guest_console(console.text(), token);
    using fields = std::map<std::string, std::string>;
    EXPECT_EQ(report.case_runs,
              (std::vector<std::pair<std::string, fields>>{
                  {"a", {{"status", "3"}, {"pid", ""}, {"exists:flash.pkg", "1"}}},
                  {"b", {{"hung", "1"}}},
                  {"a", {{"status", "0"}}}}));
}

// A run record with a word that is no field is no run record: its case is judged as unrecorded,
// not on the fields that came before the word.
TEST(guest_records, take_no_case_s_run_from_a_malformed_record) {
    guest_console console;
    // The PASS word makes the whole record malformed, so even status and hung, which came before
    // it, give no run.
    console.say("RAN a status=0 hung=0 PASS kib=1");
    const guest_report report = parse_guest_console(console.text(), token);
    EXPECT_TRUE(report.case_runs.empty());
    EXPECT_EQ(report.malformed.size(), 1u);
}

TEST(guest_records, join_a_stream_and_cut_it_into_lines) {
    const std::string out = "Already decrypted /mnt/ramdisk/setup/b\nLink not followed "
                            "/mnt/ramdisk/flash.bin\nno newline at the end";
    guest_console console;
    // Byte 20 falls inside the first line, and a kernel line comes between the two HEX runs: the
    // parser must join the stdout records across it and keep the kernel line as other text.
    console.stream("stdout", out.substr(0, 20)).raw("[    3.1] a kernel line");
    console.stream("stdout", out.substr(20));
    const guest_report report = parse_guest_console(console.text(), token);
    EXPECT_EQ(report.streams.at("stdout"), out);
    // The last line has no newline and is still given as a line.
    EXPECT_EQ(stream_lines(report.streams.at("stdout")),
              (std::vector<std::string>{"Already decrypted /mnt/ramdisk/setup/b",
                                        "Link not followed /mnt/ramdisk/flash.bin",
                                        "no newline at the end"}));
    EXPECT_EQ(report.other_lines, std::vector<std::string>{"[    3.1] a kernel line"});
}

TEST(guest_records, keep_sizes_past_two_gib) {
    guest_console console;
    // 2202009600 is past 2^31 and 4294967296 is 2^32, so both only survive if sizes and numeric
    // fields are read as 64-bit unsigned values.
    console.file("flash.bin", 2202009600ULL, digest_a).say("RUN status=0 big=4294967296");
    const guest_report report = parse_guest_console(console.text(), token);
    ASSERT_EQ(report.files.size(), 1u);
    EXPECT_EQ(report.files[0].size, 2202009600ULL);
    uint64_t big = 0;
    ASSERT_TRUE(number_field(report.run, "big", &big));
    EXPECT_EQ(big, 4294967296ULL);
}

// The figures' records: name=value fields, read as numbers where they are numbers; a program
// that failed gives its words instead, a record with no fields that is no malformed one.
TEST(guest_records, take_figures_as_fields_and_a_failed_program_s_words_as_none) {
    guest_console console;
    // mib_per_s=0.0 is a decimal; seconds=0.500 is read back as 0.5 below.
    console.say("CIPHER preflight bytes=16 seconds=0.500 mib_per_s=0.0");
    // The LIMIT words hold a colon and no "=", so the record keeps its text and has no fields, yet
    // is not malformed.
    console.say("LIMIT preflight unseal-cipher-speed: the library refused the decryption");
    // flash_bytes=none is a field whose value is no number, so number_field refuses it below.
    console.say("MEASURE large_flash seconds=7.54 flash_bytes=none case_seconds=9");
    const guest_report report = parse_guest_console(console.text(), token);
    EXPECT_TRUE(report.malformed.empty()) << testing::PrintToString(report.malformed);
    // figure_fields gives the fields of the named program's record; for a name with no record, as
    // "other" below, it gives none.
    const auto& cipher = figure_fields(report.cipher, "preflight");
    EXPECT_EQ(cipher, (std::map<std::string, std::string>{
                          {"bytes", "16"}, {"seconds", "0.500"}, {"mib_per_s", "0.0"}}));
    uint64_t bytes = 0;
    double seconds = 0;
    ASSERT_TRUE(number_field(cipher, "bytes", &bytes));
    ASSERT_TRUE(decimal_field(cipher, "seconds", &seconds));
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(seconds, 0.5);
    EXPECT_TRUE(figure_fields(report.limit, "preflight").empty());
    EXPECT_EQ(report.limit.at("preflight").text,
              "unseal-cipher-speed: the library refused the decryption");
    EXPECT_EQ(report.measure.at("large_flash").text,
              "seconds=7.54 flash_bytes=none case_seconds=9");
    EXPECT_FALSE(number_field(figure_fields(report.measure, "large_flash"), "flash_bytes", &bytes));
    EXPECT_TRUE(figure_fields(report.cipher, "other").empty());
}

TEST(guest_records, give_decimals_only_for_digits_with_one_point_at_most) {
    struct row {
        const char* text;
        bool taken;
        double value;
    };
    // decimal_field takes at least one digit with at most one point, either side of it; an
    // exponent, a sign, "inf", a lone point or an empty value is refused, and value is expected to
    // stay 0 then.
    const row rows[] = {{"7.40", true, 7.4}, {"12", true, 12}, {".5", true, 0.5},
                        {"", false, 0},      {".", false, 0},  {"1.2.3", false, 0},
                        {"1e3", false, 0},   {"-1", false, 0}, {"inf", false, 0}};
    for (const row& r : rows) {
        double value = 0;
        EXPECT_EQ(decimal_field({{"seconds", r.text}}, "seconds", &value), r.taken) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
    }
}

TEST(guest_token, is_32_lower_case_hex_digits) {
    // The token must be exactly 32 characters, all of them 0-9 or a-f: one too few, one too many
    // or a "g" is refused.
    EXPECT_TRUE(is_guest_token(token));
    EXPECT_FALSE(is_guest_token(token.substr(1)));
    EXPECT_FALSE(is_guest_token(token + "0"));
    EXPECT_FALSE(is_guest_token(std::string(31, '0') + "g"));
    EXPECT_FALSE(is_guest_token(""));
}

// The SHA-256 of bytes in hex, to compare with the digest the guest's describe-file reports.
std::string sha256_hex(const std::string& bytes) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
    return hex_of(std::string(reinterpret_cast<char*>(sum), sizeof sum));
}

// The guest's emitters, run by this machine's sh on the names a package may hold: every name
// comes back with every byte, its size and digest, and a stream with every byte too. The files
// are described together, or each alone where a name holds a newline.
class guest_emitters : public testing::TestWithParam<bool> {};

// Writes files under a RAM disk root, runs records.sh's say_files, say_stream and say in sh, and
// parses what they print, which must hold no stray or malformed lines.
TEST_P(guest_emitters, give_back_every_name_and_byte) {
    test_support::temp_dir dir;
    const std::string root = dir / "ramdisk";
    ASSERT_EQ(test_support::run_command("mkdir -p " + test_support::shell_quote(root + "/setup")),
              0);
    // Names with control bytes, bytes past ASCII, spaces, a star and backslashes, and one that
    // holds a whole forged record with the token; each must come back as one file's path, never as
    // a record.
    std::vector<std::string> names = {
        "setup/\x1b]0;title\x07\x1b[2J",
        "setup/c1-\x9b"
        "2J",
        "setup/ spaces and * and \\ ",
        "setup/\\backslash-first",
        "setup/" + token + " FILE ramdisk 1 " + digest_a + " 78",
        "flash.bin",
    };
    // The parameter adds a name ending in a newline, which makes the files be described one by
    // one.
    if (GetParam())
        names.push_back("setup/ends-in-a-newline\n");
    std::map<std::string, std::string> contents;
    for (size_t i = 0; i < names.size(); ++i) {
        // File i holds i*7+1 copies of the letter 'a'+i, then a newline and a byte past ASCII; for
        // i=2 that is 15 'c's, so every file has its own size and digest.
        contents[names[i]] = std::string(i * 7 + 1, static_cast<char>('a' + i)) + "\n\x9b";
        test_support::write_file(root + "/" + names[i], contents[names[i]]);
    }
    // The stream holds newlines, control bytes and NUL bytes, which must come back through the HEX
    // records unchanged.
    const std::string stream_bytes = std::string("line one\n\x1b[2J\n", 15) + std::string(1, '\0');
    test_support::write_file(dir / "stream", stream_bytes);
    // sha256sum counted: once for all the files, or once for each.
    const std::string runs = dir / "sha256sum.runs";
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    // A sha256sum put first on PATH appends one line to the runs file each time it is called, then
    // runs the real one with the same arguments.
    test_support::write_file(dir / "bin/sha256sum", "#!/bin/sh\necho >> " +
                                                        test_support::shell_quote(runs) +
                                                        "\nexec /usr/bin/sha256sum \"$@\"\n");
    ASSERT_EQ(chmod((dir / "bin/sha256sum").c_str(), 0755), 0);
    const std::string guest = PROJECT_SOURCE_DIR "/host/preflight/guest";
    // The sh -c script gets the root as $0 and the stream file as $1; its final DONE record sets
    // the report's done.
    const test_support::run_result run = test_support::run_captured(
        "PATH=" + test_support::shell_quote(dir / "bin") + ":$PATH guest_token=" + token +
        " guest_describe_file=" + guest + "/describe-file sh -c '. " + guest +
        "/records.sh && say_files ramdisk \"$0\" \"$0\" && say_stream a_case/stdout \"$1\" && say "
        "DONE' " +
        test_support::shell_quote(root) + " " + test_support::shell_quote(dir / "stream"));
    ASSERT_EQ(run.status, 0) << run.err;
    const guest_report report = parse_guest_console(run.out, token);
    EXPECT_TRUE(report.done);
    EXPECT_TRUE(report.other_lines.empty());
    EXPECT_TRUE(report.malformed.empty());
    EXPECT_EQ(report.streams.at("a_case/stdout"), stream_bytes);
    // As many FILE records as names: none lost and none split off the forged name.
    ASSERT_EQ(report.files.size(), names.size());
    for (const guest_file& file : report.files) {
        ASSERT_EQ(contents.count(file.path), 1u) << file.path;
        EXPECT_EQ(file.size, contents[file.path].size());
        EXPECT_EQ(file.sha256, sha256_hex(contents[file.path]));
        EXPECT_EQ(file.group, "ramdisk");
    }
    const std::string counted = test_support::read_file(runs);
    // With a name ending in a newline, sha256sum runs once for each file; without one it runs once
    // for all of them.
    EXPECT_EQ(std::count(counted.begin(), counted.end(), '\n'), GetParam() ? names.size() : 1);
}

// Names the two instances by whether one file's name ends in a newline.
INSTANTIATE_TEST_SUITE_P(names, guest_emitters, testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "one_with_a_newline" : "none_with_a_newline");
});

} // namespace
