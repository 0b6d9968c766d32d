/*
 * Prints the fault drill's part of the preflight report: a line for each plan left out with its
 * reason, a line per outcome with its verdict and either what the device did (when safe) or its
 * problems, each note on its own line, then a table with a row per outcome. print_drill_plans
 * instead prints drill-prepare's single line per plan.
 */
#include "drill_report.hpp"

#include <string>

namespace {
const char* verdict_text(const drill_outcome& outcome) {
    return outcome.safe ? "fails safe" : "UNSAFE";
}

// A table's cell: one line, its bars escaped.
std::string cell(const std::string& text) {
    // Only '|' gains a backslash before it, so a bar in the text cannot split the table's row;
    // every other character passes unchanged.
    std::string escaped;
    for (char c : text) {
        if (c == '|')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "; ") + line;
    return text;
}
} // namespace

void print_drill_report(FILE* out, const std::vector<drill_plan>& plans,
                        const std::vector<drill_outcome>& outcomes) {
    for (const drill_plan& plan : plans)
        if (!plan.left_out.empty())
            fprintf(out, "drill %s: left out: %s\n", plan.name.c_str(), plan.left_out.c_str());
    for (const drill_outcome& outcome : outcomes) {
        fprintf(out, "drill %s: %s: %s\n", outcome.name.c_str(), verdict_text(outcome),
                outcome.safe ? outcome.device_did.c_str() : joined(outcome.problems).c_str());
        for (const std::string& note : outcome.notes)
            fprintf(out, "drill %s: note: %s\n", outcome.name.c_str(), note.c_str());
    }
    fprintf(out, "--- fault drill: the fault, what the device did, the verdict\n"
                 "| drill | fault | what the device did | verdict |\n"
                 "| --- | --- | --- | --- |\n");
    for (const drill_outcome& outcome : outcomes)
        fprintf(out, "| %s | %s | %s | %s |\n", outcome.name.c_str(), cell(outcome.fault).c_str(),
                cell(outcome.device_did).c_str(), verdict_text(outcome));
}

void print_drill_plans(FILE* out, const std::vector<drill_plan>& plans) {
    // A plan that was left out prints its reason after "left out: " in place of its fault.
    for (const drill_plan& plan : plans)
        fprintf(out, "drill %s: %s%s\n", plan.name.c_str(),
                plan.left_out.empty() ? "" : "left out: ",
                (plan.left_out.empty() ? plan.fault : plan.left_out).c_str());
}
