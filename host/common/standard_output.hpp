// Standard output as a host tool's result: a line lost on a full disk or a closed pipe is a
// failure of the run, said once.
#pragma once

// Flushes standard output. 0, or -1 once "PROGRAM: standard output: cannot write: REASON" is
// reported; a later call after a failure returns -1 without a second report.
[[nodiscard]] int flush_standard_output();

// The last word on standard output, at the end of a run: flushes and closes it. 0, or -1 as for
// flush_standard_output.
[[nodiscard]] int close_standard_output();
