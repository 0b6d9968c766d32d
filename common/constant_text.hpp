// Text put together at compile time from the facts it names: a command the device runs is made
// of the same constants the rest of the code reads, and still stands whole in the binary.
#pragma once

#include <cstddef>
#include <initializer_list>

template <size_t Length> struct constant_text {
    char chars[Length + 1] = {};
};

template <size_t Size> constexpr constant_text<Size - 1> text(const char (&literal)[Size]) {
    constant_text<Size - 1> out;
    for (size_t i = 0; i + 1 < Size; ++i)
        out.chars[i] = literal[i];
    return out;
}

constexpr size_t decimal_length(unsigned long long value) {
    return value < 10 ? 1 : 1 + decimal_length(value / 10);
}

template <unsigned long long Value> constexpr constant_text<decimal_length(Value)> decimal() {
    constant_text<decimal_length(Value)> out;
    unsigned long long rest = Value;
    for (size_t i = decimal_length(Value); i > 0; --i, rest /= 10)
        out.chars[i - 1] = static_cast<char>('0' + rest % 10);
    return out;
}

template <size_t... Lengths>
constexpr constant_text<(Lengths + ...)> joined(const constant_text<Lengths>&... parts) {
    constant_text<(Lengths + ...)> out;
    size_t at = 0;
    for (const char* part : {parts.chars...})
        for (; *part != '\0'; ++part)
            out.chars[at++] = *part;
    return out;
}

constexpr size_t text_length(const char* chars) {
    size_t length = 0;
    while (chars[length] != '\0')
        ++length;
    return length;
}

template <size_t Count>
constexpr size_t each_between_length(const char* const (&names)[Count], const char* before,
                                     const char* after) {
    size_t length = 0;
    for (const char* name : names)
        length += text_length(before) + text_length(name) + text_length(after);
    return length;
}

// Every one of NAMES, in order, each between BEFORE and AFTER.
template <const auto& Names, const auto& Before, const auto& After> constexpr auto each_between() {
    constant_text<each_between_length(Names, Before, After)> out;
    size_t at = 0;
    for (const char* name : Names)
        for (const char* part :
             {static_cast<const char*>(Before), name, static_cast<const char*>(After)})
            for (; *part != '\0'; ++part)
                out.chars[at++] = *part;
    return out;
}
