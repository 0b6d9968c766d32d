// The name every message of seal begins with: its reports, its misuse, its progress line.
#pragma once

constexpr char seal_program[] = "seal";
