// The read and listing loops the host tools share: a read at an offset until it is whole, a
// read to the end of a descriptor, a directory's names. Each retries after a signal and goes on
// after a short read, so a caller sees the whole or a failure.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Reads length bytes at offset into bytes. 0; -1 with errno on a failure, EIO when the file
// ends first. Says nothing: callers differ in what a failure means to them.
[[nodiscard]] int read_all_at(int fd, off_t offset, void* bytes, size_t length);

// Up to length bytes from where fd stands into *head, fewer when it ends first (a file's or a
// pipe's first bytes). 0, or -1 once reported ("PATH: cannot read: CAUSE").
[[nodiscard]] int read_up_to(int fd, const std::string& path, size_t length, std::string* head);

// Reads fd from where it stands to its end through buffer, handing each piece to take, which
// returns 0 or -1 once it has said why. interrupted, when given, is asked after each read: true
// stops the reading with -1, unreported, for the caller that undoes the work to say. 0, or -1
// once reported (a read's failure as "PATH: cannot read: CAUSE").
[[nodiscard]] int read_to_end(int fd, const std::string& path, unsigned char* buffer, size_t size,
                              const std::function<int(const unsigned char*, size_t)>& take,
                              bool (*interrupted)() = nullptr);

// The names an open directory stream gives, "." and ".." left out, appended in the stream's
// order. 0; -1 with errno when the reading fails.
[[nodiscard]] int read_directory_names(DIR* stream, std::vector<std::string>* names);

// The same for the directory at path, opened and closed here. 0, or -1 once reported ("cannot
// open the directory" or "cannot read the directory", with the cause).
[[nodiscard]] int list_directory_names(const std::string& path, std::vector<std::string>* names);

// The whole file at path appended to text. 0, or -1 once reported ("cannot open" or "cannot
// read", with the cause). With present given, a file that is not there is no failure: it
// leaves *present false (true otherwise).
[[nodiscard]] int read_whole_file(const std::string& path, std::string* text,
                                  bool* present = nullptr);
