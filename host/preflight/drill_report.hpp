// What the preflight prints of the fault drill after the main run's report: a line per drill,
// its verdict and why, then the table of every drill: the fault, what the device did, the
// verdict; and what drill-prepare says of the drills it made and left out.
#pragma once

#include "drill_copies.hpp"
#include "drill_outcome.hpp"

#include <cstdio>
#include <vector>

// The drills plans left out, each with why, a line per outcome, and the table.
void print_drill_report(FILE* out, const std::vector<drill_plan>& plans,
                        const std::vector<drill_outcome>& outcomes);

// drill-prepare's lines: "drill NAME: FAULT", or "drill NAME: left out: WHY".
void print_drill_plans(FILE* out, const std::vector<drill_plan>& plans);
