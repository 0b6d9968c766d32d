// The key material of this build: the deployment's tables are compiled in beside this file.
#include "decrypt.hpp"
#include "key_tables.hpp"

int build_key_material(unsigned char** key_out, unsigned char** iv_out) {
    return build_key_material_from(deployment_tables, key_out, iv_out);
}
