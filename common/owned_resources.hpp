// Move-only holders that release an OS or library resource on every path out.
#pragma once

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>

// close() keeps errno, so a failure already read is not overwritten by the cleanup.
class owned_fd {
  public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
    owned_fd& operator=(owned_fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~owned_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            (void)::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A shared mapping with the length it must be unmapped with.
class owned_mapping {
  public:
    owned_mapping() = default;
    owned_mapping(void* address, size_t length) : address_(address), length_(length) {}
    owned_mapping(owned_mapping&& other) noexcept
        : address_(other.address_), length_(other.length_) {
        other.address_ = nullptr;
    }
    owned_mapping& operator=(owned_mapping&&) = delete;
    ~owned_mapping() { (void)unmap(); }

    unsigned char* data() const { return static_cast<unsigned char*>(address_); }
    size_t length() const { return length_; }
    void* release() {
        void* address = address_;
        address_ = nullptr;
        return address;
    }
    // 0 or -1 with errno from munmap; the mapping is given up either way.
    int unmap() {
        if (address_ == nullptr)
            return 0;
        int saved = errno;
        int status = ::munmap(address_, length_);
        address_ = nullptr;
        if (status == 0)
            errno = saved;
        return status;
    }

  private:
    void* address_ = nullptr;
    size_t length_ = 0;
};

struct dir_stream_closer {
    void operator()(DIR* dir) const {
        int saved = errno;
        (void)::closedir(dir);
        errno = saved;
    }
};
using owned_dir_stream = std::unique_ptr<DIR, dir_stream_closer>;

// A stream read from: its close loses nothing, so its failure is not looked at. A stream written
// to is closed by its writer, who checks the close (atomic_file).
struct file_closer {
    void operator()(FILE* file) const {
        int saved = errno;
        (void)std::fclose(file);
        errno = saved;
    }
};
using owned_file = std::unique_ptr<FILE, file_closer>;

struct cipher_context_freer {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using owned_cipher_context = std::unique_ptr<EVP_CIPHER_CTX, cipher_context_freer>;

struct digest_context_freer {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_destroy(ctx); }
};
using owned_digest_context = std::unique_ptr<EVP_MD_CTX, digest_context_freer>;
