#include "standard_output.hpp"

#include "report.hpp"

#include <cerrno>
#include <cstdio>

namespace {
bool failed = false;

int fail(int cause) {
    failed = true;
    return report_errno("standard output", "cannot write", cause != 0 ? cause : EIO);
}
} // namespace

int flush_standard_output() {
    if (failed)
        return -1;
    // A write that failed earlier leaves the stream's error flag and its bytes in the buffer, so
    // the flush tries them again and gives the cause anew.
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout) != 0)
        return fail(errno);
    return 0;
}

int close_standard_output() {
    if (flush_standard_output() != 0)
        return -1;
    // Nothing is left to write, so a standard output that was closed before the run (EBADF)
    // has lost nothing.
    errno = 0;
    if (fclose(stdout) != 0 && errno != EBADF)
        return fail(errno);
    return 0;
}
