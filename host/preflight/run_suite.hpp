// One run of unseal as a JUnit suite (junit_report.hpp): a case for each file of the package
// and one for each check of the run (run_check), each failing with its problems as the console
// report prints them. A check the run never reached, a file the judge never checked, is
// skipped; no problem is left out, and a run with a problem has a failing case.
#pragma once

#include "guest_protocol.hpp"
#include "judge.hpp"
#include "junit_report.hpp"
#include "sealed_tree.hpp"

#include <string>

// name: the suite's, and the classnames' first part ("NAME.files", "NAME.checks").
junit_suite run_suite(const std::string& name, const guest_report& guest, const sealed_tree& sealed,
                      const verdict& result, double seconds);
