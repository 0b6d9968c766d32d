// Bench-only: this process's own figures from /proc/self/status.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// One "Name:   N kB" field, in KiB; -1 when absent.
inline long status_kib(const char* field) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t field_length = strlen(field);
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, field, field_length) == 0 && line[field_length] == ':')
            value = strtol(line + field_length + 1, nullptr, 10);
    fclose(status);
    return value;
}
