/*
 * Loops over POSIX reads and directory streams until the input is whole or a read fails.
 * read_all_at uses pread at a moving offset, while read_to_end and read_up_to read from the
 * descriptor's current position. read_whole_file opens the path itself and appends each buffer
 * that read_to_end hands over. Failures with a path go through report_errno, except in read_all_at
 * and read_directory_names, which leave errno for the caller.
 */
#include "file_io.hpp"

#include "common/owned_resources.hpp"
#include "report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int read_all_at(int fd, off_t offset, void* bytes, size_t length) {
    unsigned char* into = static_cast<unsigned char*>(bytes);
    size_t done = 0;
    while (done < length) {
        // The offset moves with done, so after a short read the next read resumes just past the
        // last byte received.
        const ssize_t got =
            pread(fd, into + done, length - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // Running out of file before length bytes is still a failure, and EIO gives the caller
            // an errno to report.
            if (got == 0)
                errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    return 0;
}

int read_to_end(int fd, const std::string& path, unsigned char* buffer, size_t size,
                const std::function<int(const unsigned char*, size_t)>& take,
                bool (*interrupted)()) {
    for (;;) {
        const ssize_t got = read(fd, buffer, size);
        // This is checked before the read's result, so an interruption wins even over a read that
        // got data or reached the end.
        if (interrupted != nullptr && interrupted())
            return -1;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return report_errno(path, "cannot read", errno);
        if (got == 0)
            return 0;
        if (take(buffer, static_cast<size_t>(got)) != 0)
            return -1;
    }
}

int read_directory_names(DIR* stream, std::vector<std::string>* names) {
    // readdir gives null at the end and on a failure alike: errno tells them apart.
    errno = 0;
    while (const dirent* entry = readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
        errno = 0;
    }
    return errno == 0 ? 0 : -1;
}

int list_directory_names(const std::string& path, std::vector<std::string>* names) {
    owned_dir_stream stream(opendir(path.c_str()));
    if (!stream)
        return report_errno(path, "cannot open the directory", errno);
    if (read_directory_names(stream.get(), names) != 0)
        return report_errno(path, "cannot read the directory", errno);
    return 0;
}

int read_up_to(int fd, const std::string& path, size_t length, std::string* head) {
    head->assign(length, '\0');
    size_t got = 0;
    while (got < length) {
        const ssize_t n = read(fd, head->data() + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return report_errno(path, "cannot read", errno);
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Trims the zero fill to what was read: asking for 8 bytes of a 3-byte file leaves a 3-byte
    // head.
    head->resize(got);
    return 0;
}

int read_whole_file(const std::string& path, std::string* text, bool* present) {
    const owned_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        // Only ENOENT counts as absent; any other open failure, such as a permission error, is
        // reported even when present is given.
        if (present != nullptr && errno == ENOENT) {
            *present = false;
            return 0;
        }
        return report_errno(path, "cannot open", errno);
    }
    if (present != nullptr)
        *present = true;
    unsigned char buffer[65536];
    return read_to_end(file.get(), path, buffer, sizeof buffer,
                       [text](const unsigned char* bytes, size_t length) {
                           text->append(reinterpret_cast<const char*>(bytes), length);
                           return 0;
                       });
}
