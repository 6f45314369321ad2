// Values of every qz type: the data-type table, deep copies that share nothing with their
// source (run under AddressSanitizer, freeing the source first shows it), deep frees, and the
// shared empty array that no free ever releases.
#include "qz/values.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cstring>

#include "cu/cu.h"

namespace {

// The text is duplicated on the heap because qz_value_free hands string pointers to free(); a
// literal could not be released that way.
qz_value_t str(const char* s) {
    qz_value_t v{};
    v.ptr_char = strdup(s);
    return v;
}

// Different seeds give different handles, and the same seed gives equal ones: seed 3 makes header
// 0x10003 and id bytes 3, 4, up to 18.
qz_resource_handle_t handleOf(unsigned char seed) {
    qz_resource_handle_t h{};
    h.header = 0x10000u + seed;
    for (int i = 0; i < 16; ++i) h.id[i] = static_cast<unsigned char>(seed + i);
    return h;
}

// One value of each type, pointer types deep and nested: structured data holding every
// pointer type, an array of structured data, arrays of strings, binaries and handles.
qz_value_t sample(qz_data_type_t type, int depth = 0) {
    // Starts at zero, so types without a case below, QZ_UNKNOWN and QZ_NONE, yield a zero value
    // that owns nothing.
    qz_value_t v{};
    switch (type) {
        case QZ_INT32:
            v.val_int32 = -7;
            break;
        case QZ_UINT32:
            v.val_uint32 = 7;
            break;
        case QZ_INT64:
            // Minus 2 to the 40th has zero in its low 32 bits, so a copy cut to 32 bits would show
            // up as a different value.
            v.val_int64 = -(1LL << 40);
            break;
        case QZ_UINT64:
            v.val_uint64 = 1ULL << 63;
            break;
        case QZ_FLOAT32:
            v.val_float32 = 1.5f;
            break;
        case QZ_FLOAT64:
            v.val_float64 = -2.25;
            break;
        case QZ_CHAR_PTR:
            v = str("text");
            break;
        case QZ_BINARY_PTR:
            // The first byte is zero, so code that took the data for a C string would lose the two
            // bytes after it.
            v.ptr_binary = qz_binary_new("\x00\x01\x02", 3);
            break;
        case QZ_SBS_PTR: {
            qz_binary_t* b = qz_binary_new("sbs!", 4);
            v.ptr_sbs = reinterpret_cast<qz_sbs_t*>(b);  // one layout: length and bytes
            break;
        }
        case QZ_RSRC_HANDLE_PTR: {
            qz_resource_handle_t h = handleOf(3);
            v.ptr_rsrc_handle = qz_handle_copy(&h);
            break;
        }
        case QZ_SD_PTR: {
            // The order matters to EqualityLooksAtContent, which reaches elements by index: 0 is
            // the integer, 1 the string and 5 the nested structured data.
            const qz_data_type_t inner[] = {
                QZ_INT32,          QZ_CHAR_PTR, QZ_BINARY_PTR, QZ_RSRC_HANDLE_PTR,
                QZ_CHAR_PTR_ARRAY, QZ_SD_PTR,   QZ_NONE};
            uint32_t n = depth < 2 ? 7 : 5;  // nested twice, then no further structured data
            // At depth 0 and 1 there are seven elements, at depth 2 the first five, which stop
            // just before QZ_SD_PTR. That gives three levels and ends the recursion.
            qz_structured_data_t* sd = qz_sd_new(n);
            for (uint32_t i = 0; i < n; ++i) {
                sd->elements[i].data_type = inner[i];
                sd->elements[i].value = sample(inner[i], depth + 1);
            }
            v.ptr_sd = sd;
            break;
        }
        default:
            if (qz_type_is_array(type)) {
                qz_data_type_t et = qz_array_element_type(type);
                qz_array_t* a = qz_array_new(3);
                // Each element is a separate sample, so an array of pointers holds three distinct
                // blocks with equal content.
                for (uint32_t i = 0; i < 3; ++i) a->elements[i] = sample(et, depth + 1);
                v.ptr_array = a;
            }
            break;
    }
    return v;
}

// Pins the numbering that the table is indexed by: 2 to 7 are scalars, 8 to 12 single pointers, 13
// and up arrays, which are pointers as well. A type inserted in the middle breaks these ranges.
TEST(CuValues, TypeTable) {
    for (int t = 0; t < QZ_DATA_TYPE_COUNT; ++t) {
        const cu_dtc_entry_t& e = cu_dtc_table_1[t];
        qz_data_type_t type = static_cast<qz_data_type_t>(t);
        EXPECT_EQ(e.type, type);
        EXPECT_EQ((e.flags & CU_DTC_SCALAR) != 0, t >= 2 && t <= 7) << e.name;
        EXPECT_EQ((e.flags & CU_DTC_PTR) != 0, t >= 8) << e.name;
        EXPECT_EQ((e.flags & CU_DTC_ARRAY) != 0, t >= 13) << e.name;
        EXPECT_EQ(qz_type_is_pointer(type), t >= 8);
        EXPECT_EQ(qz_type_is_array(type), t >= 13);
        if (t >= 13) {
            // Arrays follow the order of their element types at a distance of 11: 13 is the array
            // of type 2, QZ_INT32, and 22 the array of type 11, QZ_SD_PTR.
            EXPECT_EQ(e.element_type, t - 11) << e.name;
            EXPECT_EQ(qz_array_type_of(e.element_type), type);
        } else {
            EXPECT_EQ(e.element_type, QZ_UNKNOWN);
        }
    }
    EXPECT_STREQ(cu_dtc_table_1[QZ_INT32].name, "QZ_INT32");
    EXPECT_STREQ(cu_dtc_table_1[QZ_SD_PTR_ARRAY].name, "QZ_SD_PTR_ARRAY");
    // QZ_SBS_PTR is the one pointer type without an array type, so the lookup has to end empty.
    EXPECT_EQ(qz_array_type_of(QZ_SBS_PTR), QZ_UNKNOWN);
    EXPECT_EQ(qz_array_element_type(QZ_INT32), QZ_UNKNOWN);
    // A number outside the enumeration must give 0 instead of an access beyond the table.
    EXPECT_EQ(qz_type_is_pointer(static_cast<qz_data_type_t>(99)), 0);
}

TEST(CuValues, DeepCopySharesNothing) {
    for (int t = 0; t < QZ_DATA_TYPE_COUNT; ++t) {
        qz_data_type_t type = static_cast<qz_data_type_t>(t);
        qz_value_t orig = sample(type);
        qz_value_t keep = sample(type);  // an independent equal value to compare with
        qz_value_t copy{};
        ASSERT_EQ(qz_value_copy(type, orig, &copy), 0) << cu_dtc_table_1[t].name;
        EXPECT_TRUE(qz_value_equal(type, orig, copy)) << cu_dtc_table_1[t].name;
        if (qz_type_is_pointer(type)) {
            // Equal content at the same address would be a shared block, so the top-level pointers
            // must differ. The nested ones are checked by the free that follows.
            EXPECT_NE(orig.ptr, copy.ptr);
        }
        qz_value_free(type, orig);  // a shared block would now be read after its free
        EXPECT_TRUE(qz_value_equal(type, keep, copy)) << cu_dtc_table_1[t].name;
        qz_value_free(type, copy);
        qz_value_free(type, keep);
    }
}

// Each case makes two equal samples, changes one place in the second and expects inequality, so a
// comparison that skips that place fails here.
TEST(CuValues, EqualityLooksAtContent) {
    struct Case {
        qz_data_type_t type;
        void (*change)(qz_value_t&);
    };
    const Case cases[] = {
        {QZ_CHAR_PTR, [](qz_value_t& v) { v.ptr_char[0] = 'T'; }},
        {QZ_BINARY_PTR, [](qz_value_t& v) { v.ptr_binary->data[2] = 9; }},
        {QZ_RSRC_HANDLE_PTR, [](qz_value_t& v) { v.ptr_rsrc_handle->id[15] ^= 1; }},
        {QZ_SD_PTR,
         [](qz_value_t& v) {
             // Changes a string one level down, in the structured data at element 5, to show that
             // the comparison recurses.
             v.ptr_sd->elements[5].value.ptr_sd->elements[1].value.ptr_char[0] = 'X';
         }},
        {QZ_SD_PTR, [](qz_value_t& v) { v.ptr_sd->elements[0].data_type = QZ_UINT32; }},
        {QZ_INT64_ARRAY, [](qz_value_t& v) { v.ptr_array->elements[2].val_int64 = 0; }},
        {QZ_CHAR_PTR_ARRAY, [](qz_value_t& v) { v.ptr_array->element_count = 2; }},
        {QZ_FLOAT32, [](qz_value_t& v) { v.val_float32 = -v.val_float32; }},
    };
    for (const Case& c : cases) {
        qz_value_t a = sample(c.type), b = sample(c.type);
        EXPECT_TRUE(qz_value_equal(c.type, a, b));
        c.change(b);
        EXPECT_FALSE(qz_value_equal(c.type, a, b)) << cu_dtc_table_1[c.type].name;
        // qz_array_free visits element_count elements, so with the count left at 2 the third
        // string would leak.
        if (c.type == QZ_CHAR_PTR_ARRAY) b.ptr_array->element_count = 3;  // free all three
        qz_value_free(c.type, a);
        qz_value_free(c.type, b);
    }
}

TEST(CuValues, NullPointersAndTheSharedEmptyArray) {
    ASSERT_NE(cu_ptr_empty_array_1, nullptr);
    EXPECT_EQ(cu_ptr_empty_array_1->element_count, 0u);
    for (int t = 13; t < QZ_DATA_TYPE_COUNT; ++t) {
        qz_data_type_t type = static_cast<qz_data_type_t>(t);
        qz_value_t v{};
        v.ptr_array = cu_ptr_empty_array_1;
        qz_value_t copy{};
        // Copying the shared array must not allocate a private one that differs in behaviour;
        // whatever comes back has to be fit for qz_array_free.
        ASSERT_EQ(qz_value_copy(type, v, &copy), 0);
        qz_value_free(type, v);  // never freed: AddressSanitizer would report a bad free
        qz_array_free(type, copy.ptr_array);
        // The array is shared by the whole process, so neither copying nor freeing may alter its
        // count.
        EXPECT_EQ(cu_ptr_empty_array_1->element_count, 0u);
    }
    // Structured data holding the shared array, as a membership report does.
    qz_structured_data_t* sd = qz_sd_new(2);
    // Element 1 is left unset on purpose: a fresh element is tagged QZ_NONE, which lets qz_sd_free
    // pass over it.
    EXPECT_EQ(sd->elements[1].data_type, QZ_NONE);
    sd->elements[0].data_type = QZ_CHAR_PTR_ARRAY;
    sd->elements[0].value.ptr_array = cu_ptr_empty_array_1;
    qz_sd_free(sd);

    for (int t = 8; t < QZ_DATA_TYPE_COUNT; ++t) {
        qz_data_type_t type = static_cast<qz_data_type_t>(t);
        qz_value_t null{}, copy{};
        // Gives the target a non-null pointer first, so the check for nullptr proves that the copy
        // wrote it and did not just leave it alone.
        copy.ptr = &copy;
        ASSERT_EQ(qz_value_copy(type, null, &copy), 0);
        EXPECT_EQ(copy.ptr, nullptr);
        EXPECT_TRUE(qz_value_equal(type, null, copy));
        // Freeing a null value has to be harmless for every pointer type, including structured
        // data and arrays.
        qz_value_free(type, null);
    }
    qz_resource_handle_t h = handleOf(1);
    // Two missing handles count as equal, a missing and a present one do not.
    EXPECT_TRUE(qz_handle_equal(nullptr, nullptr));
    EXPECT_FALSE(qz_handle_equal(&h, nullptr));
}

}  // namespace
