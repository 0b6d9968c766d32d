// How seal's reports name the type of a file.
#pragma once

#include <sys/types.h>

// "a FIFO", "a symbolic link", "a regular file"...: the type bits of mode, with an article.
const char* type_name(mode_t mode);
