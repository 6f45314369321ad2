// Resource handles as keys of wbxd's hash maps.
#pragma once

#include <cstdint>
#include <cstring>

#include "qz/types.h"

namespace nimba::wbxd {

struct HandleHash {
    size_t operator()(const qz_resource_handle_t& h) const {
        // FNV-1a over the header and the id.
        uint64_t x = 1469598103934665603ull;
        auto mix = [&](const void* p, size_t n) {
            const auto* b = static_cast<const unsigned char*>(p);
            for (size_t i = 0; i < n; ++i) x = (x ^ b[i]) * 1099511628211ull;
        };
        mix(&h.header, sizeof(h.header));
        mix(h.id, sizeof(h.id));
        return static_cast<size_t>(x);
    }
};

struct HandleEq {
    bool operator()(const qz_resource_handle_t& a, const qz_resource_handle_t& b) const {
        return a.header == b.header && std::memcmp(a.id, b.id, sizeof(a.id)) == 0;
    }
};

}  // namespace nimba::wbxd
