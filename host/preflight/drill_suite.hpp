// One fault drill as a JUnit suite (junit_report.hpp): a case for the drill's verdict, failing
// with every problem of an unsafe drill, and a case for each file of the package those problems
// name, failing with the problems that name it.
#pragma once

#include "drill_outcome.hpp"
#include "junit_report.hpp"

#include <string>

// name: the run's suite's name; the drill's suite is "NAME drill DRILL".
junit_suite drill_suite(const std::string& name, const drill_outcome& outcome);
