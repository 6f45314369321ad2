// SecretBytes: a byte vector cleansed (OPENSSL_cleanse, which the compiler cannot drop) before
// its storage is given back, also when it moves or grows.
#include "secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace nimba::sec {

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::resize(size_t n) {
    if (n <= bytes_.size()) {
        if (n < bytes_.size()) OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
        bytes_.resize(n);
        return;
    }
    std::vector<unsigned char> bigger(n);
    if (!bytes_.empty()) std::memcpy(bigger.data(), bytes_.data(), bytes_.size());
    wipe();
    bytes_ = std::move(bigger);
}

void SecretBytes::wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace nimba::sec
