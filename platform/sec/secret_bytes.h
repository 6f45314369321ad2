// Bytes that are wiped when they go away: a private or secret key, a key file's image.
#pragma once

#include <stddef.h>

#include <vector>

namespace nimba::sec {

class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : bytes_(n) {}
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    // Shrinks or grows once to the final size (growing keeps no copy of earlier bytes).
    void resize(size_t n);

  private:
    void wipe();
    std::vector<unsigned char> bytes_;
};

}  // namespace nimba::sec
