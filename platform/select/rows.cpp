// The two small value lists of the public interface: NamedValues (a row given as name/value
// pairs) and Bindings (the values of `$NAME` variables). Both look names up linearly: they
// hold a handful of entries, and callers with wide rows map slots to columns instead.
#include <algorithm>

#include "qz/select.h"

namespace qz::select {

namespace {

using Entries = std::vector<std::pair<std::string, TypedValue>>;

void setEntry(Entries& entries, std::string_view name, TypedValue value) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.first == name; });
    if (it != entries.end()) {
        it->second = value;
    } else {
        entries.emplace_back(std::string(name), value);
    }
}

const TypedValue* findEntry(const Entries& entries, std::string_view name) {
    for (const auto& e : entries) {
        if (e.first == name) return &e.second;
    }
    return nullptr;
}

}  // namespace

NamedValues::NamedValues(std::initializer_list<std::pair<std::string, TypedValue>> values) {
    for (const auto& v : values) set(v.first, v.second);
}

void NamedValues::set(std::string_view name, TypedValue value) { setEntry(values_, name, value); }

bool NamedValues::lookup(std::string_view name, std::size_t, TypedValue* value) const {
    const TypedValue* found = findEntry(values_, name);
    if (found == nullptr) return false;
    *value = *found;
    return true;
}

void Bindings::bind(std::string_view name, TypedValue value) { setEntry(values_, name, value); }

void Bindings::bindHandle(std::string_view name, const qz_resource_handle_t* handle) {
    TypedValue v;
    v.type = QZ_RSRC_HANDLE_PTR;
    v.value.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(handle);
    bind(name, v);
}

const TypedValue* Bindings::find(std::string_view name) const { return findEntry(values_, name); }

}  // namespace qz::select
