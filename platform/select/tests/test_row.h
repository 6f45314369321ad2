// A row for the select tests that owns what its values point to (strings, arrays, handles),
// built with chained setters and looked up through NamedValues.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>

#include "qz/select.h"

namespace qz::select::testing {

// Builds an attribute row in memory for evaluating selections against. Each setter writes one
// member of a typed value and passes it to put, which files it under its name; lookup forwards to
// that same table. Strings, arrays and structured data are first placed in containers the row
// owns, and the value receives just a pointer to them. The row must therefore outlive the use of
// any pointer read from it.
class TestRow : public AttributeSource {
  public:
    TestRow() = default;
    TestRow(const TestRow&) = delete;  // the values point into this row's own storage
    TestRow& operator=(const TestRow&) = delete;

    TestRow& i32(const std::string& name, int32_t v) {
        return put(name, QZ_INT32, [&](qz_value_t& x) { x.val_int32 = v; });
    }
    TestRow& u32(const std::string& name, uint32_t v) {
        return put(name, QZ_UINT32, [&](qz_value_t& x) { x.val_uint32 = v; });
    }
    TestRow& i64(const std::string& name, int64_t v) {
        return put(name, QZ_INT64, [&](qz_value_t& x) { x.val_int64 = v; });
    }
    TestRow& u64(const std::string& name, uint64_t v) {
        return put(name, QZ_UINT64, [&](qz_value_t& x) { x.val_uint64 = v; });
    }
    TestRow& f32(const std::string& name, float v) {
        return put(name, QZ_FLOAT32, [&](qz_value_t& x) { x.val_float32 = v; });
    }
    TestRow& f64(const std::string& name, double v) {
        return put(name, QZ_FLOAT64, [&](qz_value_t& x) { x.val_float64 = v; });
    }
    TestRow& str(const std::string& name, const std::string& v) {
        // Appending to a deque leaves existing elements in place, so pointers taken earlier stay
        // valid. A vector would move its strings when it grows, and short ones stored inside the
        // string object would change address.
        char* s = strings_.emplace_back(v).data();
        return put(name, QZ_CHAR_PTR, [&](qz_value_t& x) { x.ptr_char = s; });
    }
    // Unlike the other pointer setters, this one keeps the caller's pointer without a copy, so the
    // handle must outlive its use through the row. The cast is there only because the value's
    // member is not const.
    TestRow& handle(const std::string& name, const qz_resource_handle_t* h) {
        return put(name, QZ_RSRC_HANDLE_PTR, [&](qz_value_t& x) {
            x.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(h);
        });
    }
    TestRow& u64s(const std::string& name, std::initializer_list<uint64_t> vs) {
        qz_array_t* a = array(vs.size());
        uint32_t i = 0;
        // Elements carry no type of their own; the array type given to put tells a reader which
        // member to use.
        for (uint64_t v : vs) a->elements[i++].val_uint64 = v;
        return put(name, QZ_UINT64_ARRAY, [&](qz_value_t& x) { x.ptr_array = a; });
    }
    TestRow& strs(const std::string& name, std::initializer_list<std::string> vs) {
        qz_array_t* a = array(vs.size());
        uint32_t i = 0;
        for (const std::string& v : vs) a->elements[i++].ptr_char = strings_.emplace_back(v).data();
        return put(name, QZ_CHAR_PTR_ARRAY, [&](qz_value_t& x) { x.ptr_array = a; });
    }

    // A structured value of a flag and a list of names, as a group's membership report.
    TestRow& membership(const std::string& name, uint32_t flag,
                        std::initializer_list<std::string> names) {
        // Sized as the bytes before the elements plus exactly the two elements filled in below;
        // calloc leaves the remaining bytes zero.
        void* p = std::calloc(
            1, offsetof(qz_structured_data_t, elements) + 2 * sizeof(qz_structured_data_element_t));
        // The block goes to an owning pointer at once, and the raw pointer taken here is for
        // filling it in.
        qz_structured_data_t* sd =
            structures_.emplace_back(static_cast<qz_structured_data_t*>(p)).get();
        sd->element_count = 2;
        sd->elements[0].data_type = QZ_UINT32;
        sd->elements[0].value.val_uint32 = flag;
        qz_array_t* a = array(names.size());
        uint32_t i = 0;
        for (const std::string& v : names)
            a->elements[i++].ptr_char = strings_.emplace_back(v).data();
        sd->elements[1].data_type = QZ_CHAR_PTR_ARRAY;
        sd->elements[1].value.ptr_array = a;
        return put(name, QZ_SD_PTR, [&](qz_value_t& x) { x.ptr_sd = sd; });
    }

    bool lookup(std::string_view name, std::size_t slot, TypedValue* value) const override {
        return values_.lookup(name, slot, value);
    }

  private:
    // The type and the member that fill writes must agree, since nothing here checks them against
    // each other.
    template <typename F>
    TestRow& put(const std::string& name, qz_data_type_t type, F fill) {
        TypedValue v;
        v.type = type;
        fill(v.value);
        values_.set(name, v);
        return *this;
    }
    // Allocates at least one element, so n = 0 still gets a full slot while element_count stays 0.
    // With n = 3 the block is the header plus three values.
    qz_array_t* array(std::size_t n) {
        void* p = std::calloc(1, offsetof(qz_array_t, elements) + (n ? n : 1) * sizeof(qz_value_t));
        arrays_.emplace_back(static_cast<qz_array_t*>(p));
        arrays_.back()->element_count = static_cast<uint32_t>(n);
        return arrays_.back().get();
    }
    // The blocks come from calloc, so they must go back through free and not through unique_ptr's
    // default delete.
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };

    NamedValues values_;
    std::deque<std::string> strings_;
    std::deque<std::unique_ptr<qz_array_t, Free>> arrays_;
    std::deque<std::unique_ptr<qz_structured_data_t, Free>> structures_;
};

}  // namespace qz::select::testing
