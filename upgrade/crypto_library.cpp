// The crypto library's process-wide set-up and tear-down, in the 1.0.2 calls. Today's library
// sets itself up on its own and keeps these as deprecated no-ops or shims; they stay for
// devices that ship the older one.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "upgrade.hpp"

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/evp.h>

void crypto_setup() {
    ERR_load_crypto_strings();
    OPENSSL_add_all_algorithms_noconf();
    OPENSSL_config(nullptr);
}

void crypto_teardown() {
    EVP_cleanup();
    ERR_free_strings();
}
