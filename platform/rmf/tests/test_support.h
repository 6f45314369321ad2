// Small helpers shared by the framework's tests.
#pragma once

#include <cstring>
#include <string>

#include "cu/cu.h"
#include "rm/rm.h"

namespace rmf_test {

// A caller-owned record with the given id and a short text.
inline cu_error_t* makeError(int id, const char* text = "test error") {
    cu_error_t* err = nullptr;
    cu_pkg_error_1(&err, id, nullptr, nullptr, 0, -1, "%1$s", text);
    return err;
}

inline std::string messageOf(const cu_error_t* err) {
    char* msg = nullptr;
    if (err == nullptr || cu_get_errmsg_1(err, &msg) != 0 || msg == nullptr) return "";
    std::string s(msg);
    cu_rel_errmsg_1(msg);
    return s;
}

inline qz_resource_handle_t handleOf(unsigned char n) {
    qz_resource_handle_t h{};
    h.header = 1;
    std::memset(h.id, n, sizeof h.id);
    return h;
}

}  // namespace rmf_test
