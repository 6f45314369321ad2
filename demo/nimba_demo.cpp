// Shows the platform's foundation at work on a small sample of managed nodes: the select
// language choosing rows (the selections the daemons build, with quoted literals), and the
// value codec encoding a structured record and decoding it again.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qz/codec.h"
#include "qz/select.h"
#include "qz/values.h"

namespace {

// One sample row. The strings point at literals, so a Node never frees them, and nodeIds may hold
// several values for a single attribute.
struct Node {
    const char* hostname;
    const char* hwControlPoint;
    uint64_t universalId;
    int32_t powerStatus;
    std::vector<uint64_t> nodeIds;
};

// The value borrows the pointer, so the string must outlive it. The cast only satisfies the
// union's non-const member; nothing here writes through it.
qz::select::TypedValue str(const char* s) {
    qz::select::TypedValue v;
    v.type = QZ_CHAR_PTR;
    v.value.ptr_char = const_cast<char*>(s);
    return v;
}

void printHex(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps a byte such as 0xff from being sign-extended and printed as ffffffff
        // where char is signed. The line breaks after indexes 31, 63 and so on, giving 32 bytes a
        // row.
        printf("%02x%s", static_cast<unsigned char>(bytes[i]), (i % 32 == 31) ? "\n    " : " ");
    }
    printf("\n");
}

}  // namespace

int main() {
    printf("NIMBA platform foundation: select language and value codec\n\n");

    const std::vector<Node> nodes = {
        {"node01.cluster", "hmc1", 0x11, 1, {0x1001}},
        {"node02.cluster", "hmc1", 0x22, 0, {0x1001, 0x1002}},
        {"node03.cluster", "hmc2", 0x33, 127, {0x1002}},
        {"we\"ird&&name", "hmc2", 0x44, 1, {0x1003}},
    };

    // This name holds a double quote and "&&", which would otherwise read as select syntax, so it
    // has to become a quoted literal before it is joined into a selection.
    const std::string quotedName = qz::select::quote("we\"ird&&name");
    // The second selection matches only the last node: node03 shares hmc2, but its power status is
    // 127, not 1. The final text lacks its closing quote on purpose, to reach the syntax error
    // branch.
    const std::vector<std::string> selections = {
        "Hostname == " + qz::select::quote("node02.cluster"),
        "HWControlPoint==\"hmc2\" && PowerStatus==1",
        "UniversalId==0x0000000000000033",
        "NodeIDs==0x0000000000001002",
        "Hostname?=\"node0*\"",
        "Hostname == " + quotedName,
        "PowerStatus != 0 && !(HWControlPoint == \"hmc1\")",
        "Hostname == \"unterminated",
    };

    for (const std::string& text : selections) {
        qz::select::ParseError err;
        auto expr = qz::select::Expression::parse(text, &err);
        printf("select  %s\n", text.c_str());
        // A null expression means the text did not parse; err then says where and why, and the
        // loop goes on with the next selection.
        if (!expr) {
            printf("   -> syntax error at %zu: %s\n", err.position, err.message.c_str());
            continue;
        }
        for (const Node& n : nodes) {
            // The array is sized from nodeIds, so the copy loop below fills every element and
            // stays within bounds.
            qz_array_t* ids = qz_array_new(static_cast<uint32_t>(n.nodeIds.size()));
            for (size_t i = 0; i < n.nodeIds.size(); ++i)
                ids->elements[i].val_uint64 = n.nodeIds[i];
            // The type tag must name the union member that is filled in, here val_uint64; the same
            // pairing holds for the values that follow.
            qz::select::TypedValue uid{QZ_UINT64, {}};
            uid.value.val_uint64 = n.universalId;
            qz::select::TypedValue power{QZ_INT32, {}};
            power.value.val_int32 = n.powerStatus;
            qz::select::TypedValue idv{QZ_UINT64_ARRAY, {}};
            idv.value.ptr_array = ids;
            qz::select::NamedValues row{{"Hostname", str(n.hostname)},
                                        {"HWControlPoint", str(n.hwControlPoint)},
                                        {"UniversalId", uid},
                                        {"PowerStatus", power},
                                        {"NodeIDs", idv}};
            if (expr->evaluate(row)) printf("   -> %s\n", n.hostname);
            // The row refers to this array through idv, so it can be released only after evaluate
            // has run.
            qz_array_free(QZ_UINT64_ARRAY, ids);
        }
    }

    // A structured record like the audit log's "AddRecord" input, encoded and decoded.
    qz_structured_data_t* sd = qz_sd_new(4);
    sd->elements[0].data_type = QZ_INT64;
    sd->elements[0].value.val_int64 = 1766345000000000LL;
    sd->elements[1].data_type = QZ_UINT32;
    sd->elements[1].value.val_uint32 = 0x1234abcd;
    sd->elements[2].data_type = QZ_CHAR_PTR;
    // A heap copy is used because the record is later released as a whole by qz_value_free, and a
    // literal could not be freed.
    sd->elements[2].value.ptr_char = strdup("_TLD");
    sd->elements[3].data_type = QZ_CHAR_PTR;
    sd->elements[3].value.ptr_char = strdup("2655-200 The daemon started.");
    qz_value_t v;
    // Only the pointer is stored, so v and sd name the same record and it must be released once,
    // through v.
    v.ptr_sd = sd;
    const std::string bytes = nimba::codec::encodeValue(QZ_SD_PTR, v);
    printf("\nencoded structured data (%zu bytes):\n    ", bytes.size());
    printHex(bytes);

    qz_data_type_t type;
    qz_value_t back;
    // The type comes out of the encoding itself, so the caller passes none and learns from it how
    // to read and free the result.
    nimba::codec::decodeValue(std::string_view(bytes), &type, &back);
    printf("decoded: type %d, %u elements, equal to the original: %s\n", type,
           back.ptr_sd->element_count, qz_value_equal(QZ_SD_PTR, v, back) ? "yes" : "no");
    // The decoded value is freed under its decoded type and separately from the original, after
    // the comparison above has used both.
    qz_value_free(type, back);
    qz_value_free(QZ_SD_PTR, v);

    // A damaged encoding is refused, never read past its end.
    try {
        // Dropping the last three bytes must make the decoder throw. The value in back was already
        // freed above, so the catch branch must neither read nor free it.
        nimba::codec::decodeValue(std::string_view(bytes).substr(0, bytes.size() - 3), &type,
                                  &back);
        printf("truncated encoding: accepted (unexpected)\n");
        qz_value_free(type, back);
        return 1;
    } catch (const nimba::codec::DecodeError& e) {
        printf("truncated encoding refused: %s\n", e.what());
    }
    return 0;
}
