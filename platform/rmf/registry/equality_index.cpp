// Keys of values and the per-column hash index (see equality_index.h).
#include "equality_index.h"

#include <algorithm>
#include <cstring>

#include "qz/values.h"

namespace ostrel_rmf::registry_detail {

namespace {

// The leading tag keeps kinds apart, so the text "5" ('S' and one byte) cannot meet the integer 5
// ('U' and eight bytes). The size is explicit, so zero bytes inside integers and binaries are
// kept.
std::string tagged(char tag, const void* bytes, size_t size) {
    std::string k(1, tag);
    k.append(static_cast<const char*>(bytes), size);
    return k;
}

// Non-negative integers share one form whatever their width or signedness.
std::string unsignedKey(uint64_t u) { return tagged('U', &u, sizeof u); }
// Negative values have a tag of their own because their bits would otherwise equal a large
// unsigned number: INT64 -1 and UINT64 18446744073709551615 have the same eight bytes, one under
// 'N', the other under 'U'. INT32 5 and UINT64 5 both give 'U' with 5.
std::string signedKey(int64_t i) {
    return i < 0 ? tagged('N', &i, sizeof i) : unsignedKey(static_cast<uint64_t>(i));
}

}  // namespace

bool indexableType(qz_data_type_t type) {
    // An array column is judged by its elements, since valueKeys files the row under each of them.
    if (qz_type_is_array(type)) type = qz_array_element_type(type);
    switch (type) {
        case QZ_INT32:
        case QZ_UINT32:
        case QZ_INT64:
        case QZ_UINT64:
        case QZ_CHAR_PTR:
        case QZ_BINARY_PTR:
        case QZ_RSRC_HANDLE_PTR:
            return true;
        default:
            return false;
    }
}

std::optional<std::string> scalarKey(qz_data_type_t type, const qz_value_t& v) {
    switch (type) {
        case QZ_INT32:
            return signedKey(v.val_int32);
        case QZ_UINT32:
            return unsignedKey(v.val_uint32);
        case QZ_INT64:
            return signedKey(v.val_int64);
        case QZ_UINT64:
            return unsignedKey(v.val_uint64);
        case QZ_CHAR_PTR:
            if (v.ptr_char == nullptr) return std::nullopt;
            return tagged('S', v.ptr_char, std::strlen(v.ptr_char));
        case QZ_BINARY_PTR:
            if (v.ptr_binary == nullptr) return std::nullopt;
            return tagged('B', v.ptr_binary->data, v.ptr_binary->length);
        case QZ_RSRC_HANDLE_PTR: {
            if (v.ptr_rsrc_handle == nullptr) return std::nullopt;
            // Built field by field, so the key holds the header and 16 id bytes and nothing else
            // of the struct.
            std::string k = tagged('H', &v.ptr_rsrc_handle->header, sizeof(uint32_t));
            k.append(reinterpret_cast<const char*>(v.ptr_rsrc_handle->id), 16);
            return k;
        }
        default:
            return std::nullopt;
    }
}

std::vector<std::string> valueKeys(qz_data_type_t type, const qz_value_t& value) {
    std::vector<std::string> keys;
    if (!qz_type_is_array(type)) {
        if (auto k = scalarKey(type, value)) keys.push_back(std::move(*k));
        return keys;
    }
    if (value.ptr_array == nullptr) return keys;
    qz_data_type_t et = qz_array_element_type(type);
    keys.reserve(value.ptr_array->element_count);
    for (uint32_t i = 0; i < value.ptr_array->element_count; ++i) {
        if (auto k = scalarKey(et, value.ptr_array->elements[i])) keys.push_back(std::move(*k));
    }
    // Duplicates go, so that an array such as {3, 3, 5} gives two keys. Elements without a key,
    // such as NULL strings, were skipped above, so the list may be empty.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::string foldedKey(const char* text) {
    std::string k(1, 'F');
    for (const char* c = text; *c != '\0'; ++c)
        k += *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
    return k;
}

void EqualityIndex::add(const std::vector<std::string>& keys, int64_t row) {
    for (const std::string& k : keys) rows_[k].insert(row);
}

void EqualityIndex::remove(const std::vector<std::string>& keys, int64_t row) {
    for (const std::string& k : keys) {
        auto it = rows_.find(k);
        // Removing a key or row that is not there does nothing. A key whose last row goes is
        // dropped, so the map holds no empty sets.
        if (it == rows_.end()) continue;
        it->second.erase(row);
        if (it->second.empty()) rows_.erase(it);
    }
}

std::vector<int64_t> EqualityIndex::find(const std::string& key) const {
    auto it = rows_.find(key);
    if (it == rows_.end()) return {};
    return std::vector<int64_t>(it->second.begin(), it->second.end());
}

}  // namespace ostrel_rmf::registry_detail
