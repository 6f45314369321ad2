// The domain's tables on the WBX wire: the node table (one row per managed node: its node id,
// host name, names and IPv4 addresses) and the node-group table (one row per group: its name
// and its members' host names), as the distributed-information library (libqz_di) publishes
// them to wbxd and reads them back.
//
// A Table message (wire kind Table) goes from a local client to wbxd: op 1 replaces the whole
// table, 2 adds or replaces rows, 4 removes rows (by node id, by group name), 8 updates rows;
// op 0 reads the table (wbxd answers with one Table message holding the rows, then End). The
// kind Distinguished (no rows) declares the sender the publisher of the domain's tables. Every
// publication and declaration is answered by an End: errnum 0 and the message "published" or
// "unchanged", or the error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qz/codec.h"

namespace nimba::wbx {

enum class TableKind : uint8_t { Distinguished = 0, Nodes = 1, Groups = 2 };

inline constexpr uint32_t kTableRead = 0;
inline constexpr uint32_t kTableWhole = 1;
inline constexpr uint32_t kTableAdd = 2;
inline constexpr uint32_t kTableRemove = 4;
inline constexpr uint32_t kTableUpdate = 8;

// Bounds every row is checked against, on both ends.
inline constexpr size_t kMaxHostIds = 32;  // names, and addresses, of one node
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxTableRows = 100000;
inline constexpr size_t kMaxGroupMembers = 100000;

struct NodeRow {
    uint64_t uid = 0;
    std::string host;  // "" in a removal
    std::vector<std::string> names;
    std::vector<std::string> addresses;  // dotted decimal IPv4
    bool operator==(const NodeRow&) const = default;
};

struct GroupRow {
    std::string name;
    std::vector<std::string> hosts;
    bool operator==(const GroupRow&) const = default;
};

struct TableMsg {
    TableKind kind = TableKind::Nodes;
    uint32_t op = kTableRead;
    std::vector<NodeRow> nodes;
    std::vector<GroupRow> groups;
};

void encodeTable(codec::Writer& w, const TableMsg& t);
// Throws codec::DecodeError for anything malformed or over the bounds above.
TableMsg decodeTable(codec::Reader& r);

// Why the rows of t cannot be taken ("" when they can): a node id 0, a host name empty (in a
// publication other than a removal) or too long, more than kMaxHostIds names or addresses, an
// address that is not a dotted-decimal IPv4 address, a group without name.
std::string tableFault(const TableMsg& t);

}  // namespace nimba::wbx
