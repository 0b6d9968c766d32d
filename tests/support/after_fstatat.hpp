// Runs a test's action once, just after the C library's fstatat has looked at a given name and
// before its caller goes on: a test changes a tree between a program's look at an entry and its
// open, an instant no other way reaches. Only for the unit-test binary it is linked into.
#pragma once

#include <functional>
#include <string>

namespace after_fstatat {
// The next fstatat of name (as the caller passes it, relative to its directory) runs action.
void arm(const std::string& name, std::function<void()> action);
// Whether the armed action ran; the next arm() starts again.
bool fired();
void disarm();
} // namespace after_fstatat
