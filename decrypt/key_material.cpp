// The key material of this build: the deployment's tables are compiled in beside this file.
#include "common/key_assembly.hpp"
#include "decrypt.hpp"

// The blocks are handed over for the rest of the run and never freed.
int build_key_material(unsigned char** key_out, unsigned char** iv_out) {
    return build_key_material_from(deployment_tables, key_out, iv_out);
}
