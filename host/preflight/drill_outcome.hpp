// One drill's outcome as a plain record: what the preflight's report prints of it, and what a
// report of another form (a test suite's XML) can be made of without the judge's other types.
#pragma once

#include <string>
#include <vector>

struct drill_outcome {
    std::string name;                  // drills.conf's name: "cut_mid_block"
    std::string fault;                 // what the copy carries, one line
    std::string device_did;            // what the device did with it, one line
    bool safe = false;                 // the device failed safe: it did what the walk rules say
    std::vector<std::string> problems; // why not, each a line; empty when safe
    std::vector<std::string> files;    // the package's files the problems name
    std::vector<std::string> notes;    // what the rules allow but a reader should know, each a line
};
