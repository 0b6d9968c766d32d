// Makes calloc fail on demand inside the unit-test binary, whose own calloc and free wrap the
// C library's.
#pragma once

namespace calloc_failure {
// From now on, calloc call number nth (counting from 1) returns null; the others succeed.
void arm(int nth);
void disarm();
// Blocks handed out by calloc since arm() that free has not taken back.
int outstanding();
} // namespace calloc_failure
