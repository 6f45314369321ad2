// Hash indexes for equality selections. A value is reduced to a key that two values share
// exactly when the select language finds them equal: strings by their bytes, integers of every
// width and signedness by their numeric value, handles and binaries by their bytes. Floats,
// structured data and byte strings have no key (a selection on them is evaluated row by row).
// An array value has the keys of its elements, as `==` against an array holds when one element
// is equal.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qz/types.h"

namespace ostrel_rmf::registry_detail {

// Whether values of a column of this type have keys (the array types by their element type).
bool indexableType(qz_data_type_t type);

// The key of one scalar (non-array) value; nothing for a type without keys or a NULL pointer.
std::optional<std::string> scalarKey(qz_data_type_t type, const qz_value_t& value);

// The keys of a value of an indexable type (one for a scalar, one per element of an array).
std::vector<std::string> valueKeys(qz_data_type_t type, const qz_value_t& value);

// The case-folded key of a text: two texts share it exactly when they differ at most in the
// case of ASCII letters (every other byte compares as it is).
std::string foldedKey(const char* text);

// Row ids by key, for one column (by valueKeys, or by foldedKey for a case-folded index). Each key
// holds its rows ordered, so that adding or removing one row costs the same however many rows share
// the key (a column such as a hardware type or a mode holds one value in most rows).
class EqualityIndex {
  public:
    void add(const std::vector<std::string>& keys, int64_t row);
    void remove(const std::vector<std::string>& keys, int64_t row);
    // The rows holding key, ascending, each once.
    std::vector<int64_t> find(const std::string& key) const;
    bool holds(const std::string& key, int64_t row) const {
        auto it = rows_.find(key);
        return it != rows_.end() && it->second.count(row) != 0;
    }
    size_t count(const std::string& key) const {
        auto it = rows_.find(key);
        return it == rows_.end() ? 0 : it->second.size();
    }

  private:
    std::unordered_map<std::string, std::set<int64_t>> rows_;
};

}  // namespace ostrel_rmf::registry_detail
