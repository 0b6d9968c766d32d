#include "rootfs_fixture.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>

namespace rootfs_fixture {

std::string image(const std::string& machine, const std::string& file) {
    static std::unique_ptr<test_support::temp_dir> top;
    static std::map<std::string, std::string> made;
    const std::string key = machine + "/" + file;
    if (made.count(key))
        return made[key];
    if (!top)
        top = std::make_unique<test_support::temp_dir>();
    const std::string dir = *top / machine;
    const std::string form = file == "dir" ? "dir" : file.substr(file.find('.') + 1);
    const int status = test_support::run_command(
        "python3 " +
        test_support::shell_quote(std::string(PROJECT_SOURCE_DIR) +
                                  "/tests/preflight/make_rootfs.py") +
        " " + test_support::shell_quote(dir) + " " + machine + " " + form);
    if (status != 0)
        ADD_FAILURE() << "make_rootfs.py " << machine << " " << form << " exited " << status;
    return made[key] = status == 0 ? dir + "/" + file : "";
}

std::vector<rootfs_entry> expected_entries(bool host_owned) {
    using walk::kind;
    const std::string long_text = [] {
        std::string text;
        for (int i = 0; i < 40; ++i)
            text += "../";
        return text + "etc/motd";
    }();
    std::vector<rootfs_entry> entries = {
        {"bin", kind::directory, 0755, 0, 0, 0, "", 0, 0},
        {"bin/busybox", kind::regular, 0755, 0, 0, 300, "", 0, 0},
        {"bin/hard", kind::regular, 0755, 0, 0, 300, "", 0, 0},
        {"bin/ls", kind::symlink, 0777, 0, 0, 7, "busybox", 0, 0},
        {"bin/sh", kind::symlink, 0777, 0, 0, 7, "/bin/ls", 0, 0},
        {"dev", kind::directory, 0755, 0, 0, 0, "", 0, 0},
        {"dev/console", kind::character_device, 0600, 0, 5, 0, "", 5, 1},
        {"etc", kind::directory, 0755, 0, 0, 0, "", 0, 0},
        {"etc/a b", kind::regular, 0644, 0, 0, 12, "", 0, 0},
        {"etc/init.d", kind::directory, 0755, 0, 0, 0, "", 0, 0},
        {"etc/init.d/S50svc", kind::regular, 04755, 0, 0, 23, "", 0, 0},
        {"etc/motd", kind::regular, 0640, 1000, 1001, 6, "", 0, 0},
        {"home", kind::directory, 0755, 0, 0, 0, "", 0, 0},
        {"home/user", kind::directory, 0700, 1000, 1000, 0, "", 0, 0},
        {"usr", kind::directory, 0755, 0, 0, 0, "", 0, 0},
        {"usr/lib", kind::directory, 0755, 0, 0, 0, "", 0, 0},
        {"usr/lib/long", kind::symlink, 0777, 0, 0, long_text.size(), long_text, 0, 0},
    };
    if (!host_owned)
        return entries;
    std::vector<rootfs_entry> own;
    for (rootfs_entry e : entries) {
        if (e.type == kind::character_device)
            continue;
        e.uid = getuid();
        e.gid = getgid();
        own.push_back(e);
    }
    return own;
}

std::string arm_program_head() {
    std::string head("\x7f"
                     "ELF\x01\x01\x01",
                     7);
    head.resize(16, '\0');
    head += std::string("\x02\x00\x28\x00\x01\x00\x00\x00", 8);
    head.resize(64, '\0');
    return head;
}

const std::vector<form>& forms() {
    static const std::vector<form> all = {
        {"directory", "dir", rootfs_source::directory, "tar"},
        {"tar", "rootfs.tar", rootfs_source::tar, "tar"},
        {"tar_gzip", "rootfs.tar.gz", rootfs_source::tar_gzip, "tar"},
        {"tar_bzip2", "rootfs.tar.bz2", rootfs_source::tar_bzip2, "tar"},
        {"tar_xz", "rootfs.tar.xz", rootfs_source::tar_xz, "tar"},
        {"tar_zstd", "rootfs.tar.zst", rootfs_source::tar_zstd, "tar"},
        {"cpio", "rootfs.cpio", rootfs_source::cpio, "cpio"},
        {"cpio_gzip", "rootfs.cpio.gz", rootfs_source::cpio_gzip, "cpio"},
        {"squashfs", "rootfs.squashfs", rootfs_source::squashfs, "squashfs"},
        {"ext", "rootfs.ext", rootfs_source::ext, "ext"},
    };
    return all;
}

} // namespace rootfs_fixture
