// SOURCE_DATE_EPOCH, the reproducible-builds convention: when set, the time of every entry.
#include "common/printable_path.hpp"
#include "seal.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int take_source_date_epoch(seal_options* options) {
    const char* value = getenv("SOURCE_DATE_EPOCH");
    if (value == nullptr)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(value, &end, 10);
    const time_t as_time = static_cast<time_t>(seconds);
    if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 || as_time != seconds) {
        fprintf(stderr, "seal: SOURCE_DATE_EPOCH is '%s', not a number of seconds since 1970\n",
                printable_path(value).c_str());
        return -1;
    }
    options->fixed_time = true;
    options->time = timespec{as_time, 0};
    return 0;
}
