#!/usr/bin/python3
"""Reads a JUnit report back as CI's reporters do: the XML parsed strictly by the standard
library's expat (well-formed XML 1.0, or an error), then read with junitparser. Prints a line a
suite and a line a case, each text hex-encoded (UTF-8), for the test to compare byte for byte:
  suite NAME TESTS FAILURES SKIPPED ERRORS TIME
  case SUITE NAME CLASSNAME TIME passed|failure|skipped MESSAGE TEXT
Exit status 1, with the reader's words, when either refuses the file."""
import sys
import xml.etree.ElementTree

import junitparser


def hexed(text):
    return (text or "").encode("utf-8").hex() or "-"


def main(path):
    try:
        xml.etree.ElementTree.parse(path)
        report = junitparser.JUnitXml.fromfile(path)
    except Exception as error:  # any refusal is the answer
        print("not read: %s" % error, file=sys.stderr)
        return 1
    suites = [report] if isinstance(report, junitparser.TestSuite) else list(report)
    for suite in suites:
        print("suite", hexed(suite.name), suite.tests, suite.failures, suite.skipped,
              suite.errors, "%.3f" % suite.time)
        for case in suite:
            results = case.result
            if len(results) > 1:
                print("not read: %d results in one case" % len(results), file=sys.stderr)
                return 1
            if not results:
                status, message, text = "passed", "", ""
            else:
                result = results[0]
                status = {junitparser.Failure: "failure",
                          junitparser.Skipped: "skipped"}.get(type(result), "other")
                message, text = result.message, result.text
            print("case", hexed(suite.name), hexed(case.name), hexed(case.classname),
                  "%.3f" % case.time, status, hexed(message), hexed(text))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
