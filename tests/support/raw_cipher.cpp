/*
 * Wraps one AES-256-CBC pass through OpenSSL's EVP interface, with the build key. Encryption uses
 * PKCS#7 padding or none, and decryption checks the padding. The three public calls choose the
 * direction, the padding and the IV, and turn library refusals into exceptions or reasons.
 */
#include "raw_cipher.hpp"

#include "test_support.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace test_support {
namespace {

using context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs the whole input through one cipher context; false when the library refuses it.
bool run_cipher(bool encrypt, bool padding, const std::string& iv_hex, const std::string& input,
                std::string* output) {
    // The key is decoded once per process. The IV is decoded on each call, since a caller may pass
    // its own.
    static const std::string key = bytes_of_hex(build_key().key);
    const std::string iv = bytes_of_hex(iv_hex.empty() ? build_key().iv : iv_hex);
    context ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
        throw std::runtime_error("cannot set up AES-256-CBC");
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // An update can write up to one block less than the input more, and the final step one block
    // more. The 32 spare bytes cover both before the string is trimmed.
    output->assign(input.size() + 32, '\0');
    auto* out = reinterpret_cast<unsigned char*>(output->data());
    int produced = 0;
    int last = 0;
    // A failed update or final step returns false rather than throwing. Only a failure to set up
    // the context throws.
    if (EVP_CipherUpdate(ctx.get(), out, &produced,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + produced, &last) != 1)
        return false;
    // For example, sealing 5 bytes gives 16, and sealing 16 bytes gives 32, because padding adds a
    // whole block.
    output->resize(static_cast<size_t>(produced + last));
    return true;
}

} // namespace

std::string raw_seal(const std::string& plaintext) {
    std::string sealed;
    if (!run_cipher(true, true, "", plaintext, &sealed))
        throw std::runtime_error("raw_seal failed");
    return sealed;
}

std::string raw_encrypt_blocks(const std::string& blocks, const std::string& iv_hex) {
    std::string encrypted;
    // Without padding the final step refuses a partial block, so the size is checked first and
    // reported as this exception.
    if (blocks.size() % 16 != 0 || !run_cipher(true, false, iv_hex, blocks, &encrypted))
        throw std::runtime_error("raw_encrypt_blocks takes whole blocks");
    return encrypted;
}

raw_unsealed raw_unseal(const std::string& ciphertext) {
    raw_unsealed result;
    // An empty or partial-block ciphertext is refused here, without calling the library.
    if (ciphertext.empty() || ciphertext.size() % 16 != 0) {
        result.reason = "wrong final block length";
        return result;
    }
    result.ok = run_cipher(false, true, "", ciphertext, &result.plaintext);
    if (!result.ok) {
        // A failed padding check may leave decrypted bytes in the buffer; they are cleared so only
        // the reason remains.
        result.plaintext.clear();
        result.reason = "bad decrypt";
    }
    return result;
}

} // namespace test_support
