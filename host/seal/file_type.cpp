/*
 * Names the type held in mode's type bits, with an article. Character and block devices share one
 * name, and any type not tested here becomes "not a regular file".
 */
#include "file_type.hpp"

#include <sys/stat.h>

const char* type_name(mode_t mode) {
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device node";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISREG(mode))
        return "a regular file";
    return "not a regular file";
}
