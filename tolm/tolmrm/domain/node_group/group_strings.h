// String lists of the node-group class between the registry's string arrays
// (QZ_CHAR_PTR_ARRAY) and std::vector<std::string>: reading a stored array, lending a vector
// to a write (the registry and the responses copy what they are given), and the small list
// operations every check uses.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qz/types.h"
#include "qz/values.h"

namespace node_group {

using Names = std::vector<std::string>;

// The strings of a stored array (NULL: none; a NULL element reads as "").
inline Names toNames(const qz_array_t* a) {
    Names out;
    if (a == nullptr) return out;
    out.reserve(a->element_count);
    for (uint32_t i = 0; i < a->element_count; ++i) {
        const char* s = a->elements[i].ptr_char;
        out.emplace_back(s != nullptr ? s : "");
    }
    return out;
}

// A QZ_CHAR_PTR_ARRAY whose elements point into a vector that outlives it.
class LentArray {
  public:
    explicit LentArray(const Names& names)
        : block_(qz_array_new(static_cast<uint32_t>(names.size()))) {
        if (block_ == nullptr) throw std::bad_alloc();
        for (size_t i = 0; i < names.size(); ++i)
            block_->elements[i].ptr_char = const_cast<char*>(names[i].c_str());
    }
    ~LentArray() { std::free(block_); }
    LentArray(const LentArray&) = delete;
    LentArray& operator=(const LentArray&) = delete;
    qz_array_t* get() const { return block_; }
    qz_value_t value() const {
        qz_value_t v{};
        v.ptr_array = block_;
        return v;
    }

  private:
    qz_array_t* block_;
};

// Pointers to the strings of a list, for the distributed table (empty for an empty list).
inline std::vector<char*> nodePointers(const Names& names) {
    std::vector<char*> out;
    out.reserve(names.size());
    for (const std::string& n : names) out.push_back(const_cast<char*>(n.c_str()));
    return out;
}

// True when an element of a string array is NULL.
inline bool hasNullString(const qz_array_t* a) {
    if (a == nullptr) return false;
    for (uint32_t i = 0; i < a->element_count; ++i)
        if (a->elements[i].ptr_char == nullptr) return true;
    return false;
}

inline uint32_t arrayCount(const qz_array_t* a) { return a != nullptr ? a->element_count : 0; }

inline bool isNestedEntry(const std::string& entry) { return !entry.empty() && entry[0] == '+'; }

}  // namespace node_group
