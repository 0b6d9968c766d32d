// Shared by the decryptor and walk tests: a known run key, sealing with the openssl command line,
// and capture of both output streams.
#pragma once

#include "common/hex.hpp"
#include "decrypt/decrypt.hpp"
#include "decrypt/decrypt_file.hpp"
#include "run_result.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace unit {

// Any fixed key does: the decryptor gets it as bytes, openssl enc as hex.
inline const test_support::hex_key run_hex_key{
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"};
inline const test_support::hex_key other_hex_key{
    "2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe",
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"};

// Runs f with standard output and standard error captured; f returns the status to keep.
template <typename F> test_support::run_result capture(F&& f) {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    test_support::run_result result{f(), "", ""};
    fflush(stdout);
    fflush(stderr);
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// Every test starts a run of its own with run_key and run_iv set to run_hex_key.
class run_key_fixture : public testing::Test {
  protected:
    void SetUp() override {
        forget_file_identities();
        ASSERT_EQ(parse_hex(run_hex_key.key.c_str(), key_, sizeof key_), 0);
        ASSERT_EQ(parse_hex(run_hex_key.iv.c_str(), iv_, sizeof iv_), 0);
        run_key = key_;
        run_iv = iv_;
    }
    void TearDown() override {
        run_key = nullptr;
        run_iv = nullptr;
    }

    static void seal_to(const std::string& path, const std::string& plaintext,
                        const test_support::hex_key& key = run_hex_key) {
        test_support::write_file(path, test_support::openssl_seal(plaintext, key));
    }

    test_support::temp_dir dir_;

  private:
    unsigned char key_[32];
    unsigned char iv_[16];
};

} // namespace unit
