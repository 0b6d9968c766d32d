// The emulated device's report on its serial console. Every record is one line that begins with
// the run's token, a random word the build host made for this one boot, so nothing a package
// holds can make a record; every byte that comes from the package travels as hex. Anything else
// on the console (the kernel's, BusyBox's, a package's) is kept as text, never parsed.
//   TOKEN BOOT kernel=K machine=M busybox=B uptime=U
//   TOKEN STAGED ok | failed | launchers_not_started
//   TOKEN HEX STREAM HEXBYTES      a piece of a byte stream (stdout, stderr, order, ...)
//   TOKEN RUN status=S seconds=T ...          one run of unseal, name=value fields
//   TOKEN FILE GROUP SIZE SHA256 HEXPATH      a regular file after the run
//   TOKEN LISTED                              every file has been listed
//   TOKEN SCRIPT NAME ok | missing | refused  BusyBox sh -n; its message is stream syntax-NAME
//   TOKEN CIPHER NAME bytes=N seconds=S mib_per_s=R   the bare cipher
//   TOKEN LIMIT NAME bytes=N seconds=S mib_per_s=R    the in-place limit
//   TOKEN MEASURE NAME name=value...
//   TOKEN RAN NAME status=S hung=H ...      one case of the device test, name=value fields
//   TOKEN PREP index=I found=yes|no status=S centis=C hung=0|1 ...   a preparation command tried
//                                             once in the device's userland (stream prep-I)
//   TOKEN PREPARED count=N limit=L            every preparation command has been tried
//   TOKEN START index=I status=S              a userland's init script started (stream start-I)
//   TOKEN DONE
#pragma once

// A stream's lines, for those who read the streams (stream_lines).
#include "host/common/text_lines.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct guest_file {
    std::string group; // "ramdisk" for the preflight, a case's name in the device test
    std::string path;  // below the RAM disk, every byte as it is
    uint64_t size = 0;
    std::string sha256; // lower-case hex
};

// CIPHER, LIMIT and MEASURE: one name's figures. A program of the guest's that failed gives its
// message instead, a record with no fields.
struct guest_figures {
    std::map<std::string, std::string> fields; // name=value
    std::string text; // the words after the name as they came, to be shown as they are
};

struct guest_report {
    bool booted = false;
    std::map<std::string, std::string> boot; // BOOT's fields
    std::vector<std::string> staged;         // STAGED's words, in order
    std::map<std::string, std::string> streams;
    bool ran = false;
    std::map<std::string, std::string> run; // RUN's fields
    std::vector<guest_file> files;
    bool listed = false;                          // LISTED: every file has been listed
    std::map<std::string, std::string> scripts;   // SCRIPT: name -> verdict
    std::map<std::string, guest_figures> cipher;  // CIPHER: name -> its figures
    std::map<std::string, guest_figures> limit;   // LIMIT: name -> its figures
    std::map<std::string, guest_figures> measure; // MEASURE: name -> its figures
    // RAN: each case's name and fields, in the order they came (a case may come twice).
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> case_runs;
    // PREP, PREPARED and START, each record's fields, in the order they came.
    std::vector<std::map<std::string, std::string>> preparations;
    bool prepared = false;
    std::map<std::string, std::string> prepared_fields;
    std::vector<std::map<std::string, std::string>> started;
    bool done = false;
    std::vector<std::string> other_lines; // the console's other lines, as they came
    std::vector<std::string> malformed;   // lines with the token that follow no rule
};

// A record's words, split at runs of spaces.
std::vector<std::string> record_words(const std::string& text);

// A token is 32 lower-case hex digits.
bool is_guest_token(const std::string& token);

// The records of console (the whole log) that carry token.
guest_report parse_guest_console(const std::string& console, const std::string& token);

// An unsigned field of a record; false when it is missing or not a whole number.
bool number_field(const std::map<std::string, std::string>& fields, const std::string& name,
                  uint64_t* value);

// A field in decimals (seconds=7.40); false when it is missing or not digits with at most one
// point.
bool decimal_field(const std::map<std::string, std::string>& fields, const std::string& name,
                   double* value);

// The fields of a figure record of name in figures; none when there is none.
const std::map<std::string, std::string>&
figure_fields(const std::map<std::string, guest_figures>& figures, const std::string& name);

// Whether qemu ended by the boot's time limit: timeout's own 124, or 137 when it killed qemu.
bool guest_timed_out(int qemu_status);
