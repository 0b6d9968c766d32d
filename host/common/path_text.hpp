// Paths as text, on the build host: the parts a path names, without touching the file system.
#pragma once

#include <string>
#include <vector>

// "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string parent_directory(const std::string& path);
// "a/b" -> "b".
std::string last_component(const std::string& path);
// "dest/" and "dest//" -> "dest"; "/" stays "/".
std::string without_trailing_slashes(const std::string& path);
// "/a//b/" and "a/b" -> {"a", "b"}: the names a path steps through, empty ones left out.
std::vector<std::string> path_components(const std::string& path);

// What a host tool shows of a name or a line on a terminal: as unseal prints it (printable_path),
// and the C1 control characters and the bytes that are no UTF-8 as octal escapes too, so that
// nothing a package holds reaches the terminal as a control sequence.
std::string terminal_text(const std::string& text);
