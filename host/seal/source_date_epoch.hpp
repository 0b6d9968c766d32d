// SOURCE_DATE_EPOCH, the reproducible-builds convention: when set, the time of every entry.
#pragma once

#include "seal_types.hpp"

// The time of SOURCE_DATE_EPOCH into options, when it is set; -1 once reported for a value that
// is not a number of seconds since the epoch.
[[nodiscard]] int take_source_date_epoch(seal_options* options);
