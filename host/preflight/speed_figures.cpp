#include "speed_figures.hpp"

#include "guest_protocol.hpp"

#include <cstdio>
#include <cstdlib>

namespace {
constexpr uint64_t mib = 1048576;

std::string figure(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// One of the three: MiB/s by the clock, instructions per MiB when the guest counts them (its
// clock then runs one nanosecond an instruction). Each is over its own amount: per MiB, the
// three can be set side by side.
std::string speed_figure(const char* what, double mib, double seconds, bool counted) {
    if (counted)
        return std::string(what) +
               figure(" %.1f M instructions/MiB", mib > 0 ? seconds * 1000 / mib : 0);
    return std::string(what) + figure(" %.1f MiB/s", seconds > 0 ? mib / seconds : 0);
}
} // namespace

std::string speed_line(uint64_t bytes, const std::string& seconds,
                       const std::map<std::string, std::string>& limit,
                       const std::map<std::string, std::string>& cipher, bool counted) {
    if (bytes < 16 * mib)
        return "too small a package for a speed figure";
    struct measured {
        const char* what;
        double mib, seconds;
        bool present;
    } figures[3] = {
        {"unseal", static_cast<double>(bytes) / mib, std::strtod(seconds.c_str(), nullptr), true}};
    const std::map<std::string, std::string>* fields[2] = {&limit, &cipher};
    const char* names[2] = {"in-place limit", "bare cipher"};
    for (int i = 0; i < 2; ++i) {
        uint64_t given = 0;
        double taken = 0;
        const bool present = number_field(*fields[i], "bytes", &given) &&
                             decimal_field(*fields[i], "seconds", &taken);
        figures[i + 1] = {names[i], static_cast<double>(given) / mib, taken, present};
    }
    std::string line;
    for (const measured& m : figures)
        line += (line.empty() ? "" : ", ") + (m.present
                                                  ? speed_figure(m.what, m.mib, m.seconds, counted)
                                                  : std::string(m.what) + " not measured");
    // Each against the next: what unseal costs beyond the in-place limit, and the limit beyond
    // the cipher.
    const char* of[2] = {" of the limit", " of the bare cipher"};
    std::string ratios;
    for (int i = 0; i < 2; ++i) {
        const measured &a = figures[i], &b = figures[i + 1];
        if (!a.present || !b.present || a.seconds <= 0 || b.seconds <= 0 || b.mib <= 0)
            continue;
        ratios += (ratios.empty() ? "; " : ", ") + std::string(a.what) +
                  figure(" at %.2f", (a.mib / a.seconds) / (b.mib / b.seconds)) + of[i];
    }
    return line + ratios;
}
