// The small userland make_rootfs.py writes in every form, made once for the test binary, and
// the tree every form of it must read as.
#pragma once

#include "host/preflight/rootfs_tree.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace rootfs_fixture {

// The image file (a form's file name, as forms() gives it) make_rootfs.py wrote for this
// machine of bin/busybox (arm, aarch64, x86-64 or none: no bin/sh), made on first use; "" when
// it could not be made (the failure added).
std::string image(const std::string& machine, const std::string& file);

// The entries each image holds, as make_rootfs.py's table has them. The directory form has no
// device node and every file is the test's own (made without root): host_owned gives that.
std::vector<rootfs_entry> expected_entries(bool host_owned);

// The first bytes of an ELF program for arm, as bin/busybox starts.
std::string arm_program_head();

// Each form's file name and its form as read.
struct form {
    const char* name;
    const char* file;
    rootfs_source source;
    const char* disk_form;
};
const std::vector<form>& forms();
inline void PrintTo(const form& f, std::ostream* out) {
    *out << f.name;
}

} // namespace rootfs_fixture

// An entry as a failure shows it.
inline void PrintTo(const rootfs_entry& e, std::ostream* out) {
    *out << "{" << e.path << " type " << static_cast<int>(e.type) << " mode 0" << std::oct << e.mode
         << std::dec << " " << e.uid << ":" << e.gid << " size " << e.size << " link '"
         << e.link_text << "' dev " << e.major << "," << e.minor << "}";
}
