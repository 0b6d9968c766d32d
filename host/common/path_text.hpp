// Paths as text, on the build host: the parts a path names, without touching the file system.
#pragma once

#include <string>

// "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string parent_directory(const std::string& path);
// "a/b" -> "b".
std::string last_component(const std::string& path);
// "dest/" and "dest//" -> "dest"; "/" stays "/".
std::string without_trailing_slashes(const std::string& path);
