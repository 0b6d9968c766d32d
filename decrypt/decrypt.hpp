// Package decryption: what the upgrade sequence calls.
#pragma once

// Assembles the AES-256 key and the CBC IV from the deployment's position tables into two
// 1025-byte heap blocks. Both outputs are null until both blocks are complete. 0 or -1.
// Defined beside the compiled-in tables, so in unseal alone; the host tools and the tests
// assemble keys from their own tables with build_key_material_from (common/key_assembly.hpp).
[[nodiscard]] int build_key_material(unsigned char** key_out, unsigned char** iv_out);

// Decrypts one file in place and truncates it to its plaintext. Reports its own failures.
int decrypt_file_in_place(const char* path);

// Decrypts every file below dir in place, except the excluded bookkeeping files.
int decrypt_tree(const char* dir);

// The key material every decryption uses; set once by the upgrade sequence.
extern unsigned char* run_key;
extern unsigned char* run_iv;
