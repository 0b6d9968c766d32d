#!/usr/bin/env python3
"""Writes one small userland in a form unseal-preflight --rootfs reads, without root:
   make_rootfs.py OUT SHELL [FORM]...
FORM is dir, tar, tar.gz, tar.bz2, tar.xz, tar.zst, cpio, cpio.gz, squashfs or ext (all by
default): OUT/dir (a directory: no device node, every file the caller's), OUT/rootfs.tar and its gzip,
bzip2, xz and zstd copies (tarfile: owners and the device node as written), OUT/rootfs.cpio and
.cpio.gz (newc, written here), OUT/rootfs.squashfs (mksquashfs, owners and the device from pseudo
definitions) and OUT/rootfs.ext (mke2fs -d, then debugfs -w for owners and the device).
SHELL is the machine of bin/busybox, which bin/sh leads to through bin/ls: arm, aarch64 or
x86-64; none leaves bin/sh out. The entries are those of tests/preflight/rootfs_forms_test.cpp's
table."""
import bz2
import gzip
import io
import lzma
import os
import stat
import struct
import subprocess
import sys
import tarfile

MACHINES = {"arm": (1, 40), "aarch64": (2, 183), "x86-64": (2, 62)}


def elf_program(machine):
    """An ELF executable's header alone, padded to 300 bytes."""
    elf_class, number = MACHINES[machine]
    header = b"\x7fELF" + bytes([elf_class, 1, 1]) + bytes(9)
    header += struct.pack("<HHI", 2, number, 1)
    return header.ljust(300, b"\0")


def userland(machine):
    """(path, kind, mode, uid, gid, data or link text, major, minor), parents first."""
    long_text = "../" * 40 + "etc/motd"
    entries = [
        ("bin", "dir", 0o755, 0, 0, None),
        ("bin/busybox", "file", 0o755, 0, 0, elf_program(machine if machine != "none" else "arm")),
        ("bin/hard", "hard", 0o755, 0, 0, "bin/busybox"),
        ("bin/ls", "link", 0o777, 0, 0, "busybox"),
        ("bin/sh", "link", 0o777, 0, 0, "/bin/ls"),
        ("dev", "dir", 0o755, 0, 0, None),
        ("dev/console", "char", 0o600, 0, 5, (5, 1)),
        ("etc", "dir", 0o755, 0, 0, None),
        ("etc/a b", "file", 0o644, 0, 0, b"spaced name\n"),
        ("etc/init.d", "dir", 0o755, 0, 0, None),
        ("etc/init.d/S50svc", "file", 0o4755, 0, 0, b"#!/bin/sh\necho started\n"),
        ("etc/motd", "file", 0o640, 1000, 1001, b"hello\n"),
        ("home", "dir", 0o755, 0, 0, None),
        ("home/user", "dir", 0o700, 1000, 1000, None),
        ("usr", "dir", 0o755, 0, 0, None),
        ("usr/lib", "dir", 0o755, 0, 0, None),
        ("usr/lib/long", "link", 0o777, 0, 0, long_text),
    ]
    if machine == "none":
        entries = [e for e in entries if e[0] != "bin/sh"]
    return entries


def data_of(entries, path):
    return next(e[5] for e in entries if e[0] == path)


def write_directory(root, entries):
    os.mkdir(root)
    for path, kind, mode, _uid, _gid, data in entries:
        where = os.path.join(root, path)
        if kind == "dir":
            os.mkdir(where)
        elif kind == "file":
            with open(where, "wb") as f:
                f.write(data)
        elif kind == "hard":
            os.link(os.path.join(root, data), where)
        elif kind == "link":
            os.symlink(data, where)
        if kind in ("dir", "file"):
            os.chmod(where, mode)
    # Directories last: home/user's 0700 does not stop the writing, as nothing is below it.


def write_tar(path, entries):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for name, kind, mode, uid, gid, data in entries:
            info = tarfile.TarInfo(name)
            info.mode, info.uid, info.gid = mode, uid, gid
            info.uname = info.gname = ""
            body = None
            if kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "file":
                info.size, body = len(data), io.BytesIO(data)
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, data
            elif kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, data
            elif kind == "char":
                info.type, (info.devmajor, info.devminor) = tarfile.CHRTYPE, data
            tar.addfile(info, body)


def newc_entry(ino, mode, uid, gid, nlink, name, data, rdev=(0, 0)):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, uid, gid, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08x" % f for f in fields)
    out = header + name_bytes
    out += bytes((4 - len(out) % 4) % 4) + data
    return out + bytes((4 - len(data) % 4) % 4)


def write_cpio(path, entries):
    """newc as GNU cpio writes it: the root first, a file of two names with its data on the
    last of them."""
    inodes = {}
    names_of = {}
    for name, kind, _mode, _uid, _gid, data in entries:
        target = data if kind == "hard" else name
        inodes.setdefault(target, len(inodes) + 2)
        names_of.setdefault(target, []).append(name)
    out = newc_entry(1, stat.S_IFDIR | 0o755, 0, 0, 2, ".", b"")
    for name, kind, mode, uid, gid, data in entries:
        target = data if kind == "hard" else name
        ino, nlink = inodes[target], len(names_of[target])
        if kind == "dir":
            out += newc_entry(ino, stat.S_IFDIR | mode, uid, gid, 2, name, b"")
        elif kind in ("file", "hard"):
            body = data_of(entries, target)
            last = names_of[target][-1] == name
            out += newc_entry(ino, stat.S_IFREG | mode, uid, gid, nlink, name,
                              body if last else b"")
        elif kind == "link":
            out += newc_entry(ino, stat.S_IFLNK | mode, uid, gid, 1, name, data.encode())
        elif kind == "char":
            out += newc_entry(ino, stat.S_IFCHR | mode, uid, gid, 1, name, b"", data)
    out += newc_entry(0, 0, 0, 0, 1, "TRAILER!!!", b"")
    with open(path, "wb") as f:
        f.write(out.ljust((len(out) + 511) // 512 * 512, b"\0"))


def write_squashfs(path, staging, entries):
    pseudo = []
    for name, kind, mode, uid, gid, data in entries:
        if kind == "char":
            pseudo += ["-p", "%s c %o %d %d %d %d" % (name, mode, uid, gid, data[0], data[1])]
        elif kind in ("dir", "file"):
            pseudo += ["-p", "%s m %o %d %d" % (name.replace(" ", "\\ "), mode, uid, gid)]
        elif kind == "link":
            pseudo += ["-p", "%s m 777 %d %d" % (name, uid, gid)]
    subprocess.run(["mksquashfs", staging, path, "-noappend", "-quiet", "-no-progress",
                    "-processors", "1"] + pseudo,
                   check=True, stdout=subprocess.DEVNULL)


def write_ext(path, staging, entries):
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-d", staging, path, "4M"], check=True,
                   stdout=subprocess.DEVNULL)
    commands = ["rmdir /lost+found"]
    types = {"dir": stat.S_IFDIR, "file": stat.S_IFREG, "link": stat.S_IFLNK}
    for name, kind, mode, uid, gid, data in entries:
        if kind == "char":
            parent, leaf = os.path.split(name)
            commands += ["cd /" + parent, "mknod %s c %d %d" % (leaf, data[0], data[1]), "cd /"]
        if kind == "hard":
            continue
        quoted = '"/%s"' % name
        commands += ["sif %s uid %d" % (quoted, uid), "sif %s gid %d" % (quoted, gid)]
        file_type = types.get(kind, stat.S_IFCHR)
        commands.append("sif %s mode 0%o" % (quoted, file_type | mode))
    done = subprocess.run(["debugfs", "-w", "-f", "-", path], input="\n".join(commands) + "\n",
                          text=True, capture_output=True, check=True)
    errors = [line for line in done.stderr.splitlines() if not line.startswith("debugfs ")]
    if errors:
        sys.exit("make_rootfs: debugfs: " + "; ".join(errors))


def main():
    out, machine, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
    wanted = wanted or ["dir", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst", "cpio",
                        "cpio.gz", "squashfs", "ext"]
    entries = userland(machine)
    os.makedirs(out, exist_ok=True)
    staging = os.path.join(out, "dir")
    if not os.path.isdir(staging):
        write_directory(staging, [e for e in entries if e[1] != "char"])
    tar_path = os.path.join(out, "rootfs.tar")
    cpio_path = os.path.join(out, "rootfs.cpio")
    for form in wanted:
        path = os.path.join(out, "rootfs." + form)
        if form in ("dir", "tar"):
            write_tar(tar_path, entries)
        elif form.startswith("tar."):
            write_tar(tar_path, entries)
            with open(tar_path, "rb") as f:
                plain = f.read()
            if form == "tar.zst":
                subprocess.run(["zstd", "-q", "-f", tar_path, "-o", path], check=True)
            else:
                module = {"tar.gz": gzip, "tar.bz2": bz2, "tar.xz": lzma}[form]
                with open(path, "wb") as f:
                    f.write(module.compress(plain))
        elif form == "cpio":
            write_cpio(cpio_path, entries)
        elif form == "cpio.gz":
            write_cpio(cpio_path, entries)
            with open(cpio_path, "rb") as f, open(path, "wb") as g:
                g.write(gzip.compress(f.read()))
        elif form == "squashfs":
            write_squashfs(path, staging, entries)
        elif form == "ext":
            write_ext(path, staging, entries)
        else:
            sys.exit("make_rootfs: no form " + form)


main()
