// SOURCE_DATE_EPOCH, the reproducible-builds convention: when set, the time of every entry.
#include "source_date_epoch.hpp"

#include "host/common/report.hpp"

#include <cerrno>
#include <cstdlib>

int take_source_date_epoch(seal_options* options) {
    const char* value = getenv("SOURCE_DATE_EPOCH");
    if (value == nullptr)
        return 0;
    char* end = nullptr;
    // strtoll sets errno only when it fails, such as on overflow, so errno is cleared first to
    // tell that case from a success.
    errno = 0;
    const long long seconds = std::strtoll(value, &end, 10);
    const time_t as_time = static_cast<time_t>(seconds);
    // A leading digit refuses a sign or space, *end refuses trailing text such as "12x", and the
    // round trip through time_t refuses seconds it cannot hold.
    if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 || as_time != seconds)
        return report_message(std::string("SOURCE_DATE_EPOCH is '") + value +
                              "', not a number of seconds since 1970");
    options->fixed_time = true;
    options->time = timespec{as_time, 0};
    return 0;
}
