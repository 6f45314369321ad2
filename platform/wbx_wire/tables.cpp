// The domain's tables on the WBX wire (see wbx/tables.h).
#include "wbx/tables.h"

#include <arpa/inet.h>

namespace nimba::wbx {

namespace {

// Writes a 32-bit count and then each string; readStrings reads the same layout back.
void strings(codec::Writer& w, const std::vector<std::string>& v) {
    w.u32(static_cast<uint32_t>(v.size()));
    for (const auto& s : v) w.string(s);
}

// The count is checked against both limits before reserve, so a damaged count cannot ask for a
// huge allocation. With 20 bytes left, a count of 6 is refused even if most is 32.
std::vector<std::string> readStrings(codec::Reader& r, size_t most) {
    uint32_t n = r.u32();
    // Every string takes at least its 4-byte length.
    if (n > most || n > r.remaining() / 4) throw codec::DecodeError("too many names", r.offset());
    std::vector<std::string> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        auto s = r.string();
        if (!s) throw codec::DecodeError("a missing name", r.offset());
        out.push_back(std::move(*s));
    }
    return out;
}

// Refuses only an absent string; whether the text is empty or too long is left to tableFault.
std::string readString(codec::Reader& r) {
    auto s = r.string();
    if (!s) throw codec::DecodeError("a missing name", r.offset());
    return std::move(*s);
}

bool goodName(const std::string& s) { return !s.empty() && s.size() <= kMaxNameLength; }

}  // namespace

// The field order must match decodeTable. Both row lists are written whatever the kind, so an
// unused one still goes out as a zero count.
void encodeTable(codec::Writer& w, const TableMsg& t) {
    w.u8(static_cast<uint8_t>(t.kind));
    w.u32(t.op);
    w.u32(static_cast<uint32_t>(t.nodes.size()));
    for (const auto& n : t.nodes) {
        w.u64(n.uid);
        w.string(n.host);
        strings(w, n.names);
        strings(w, n.addresses);
    }
    w.u32(static_cast<uint32_t>(t.groups.size()));
    for (const auto& g : t.groups) {
        w.string(g.name);
        strings(w, g.hosts);
    }
}

// Checks only that the bytes form a table, throwing DecodeError if not; whether the rows make
// sense for the kind and operation is for tableFault. Bytes after the last group are left unread
// in r.
TableMsg decodeTable(codec::Reader& r) {
    TableMsg t;
    uint8_t kind = r.u8();
    // Checked before the cast, so t.kind holds no value above Groups.
    if (kind > static_cast<uint8_t>(TableKind::Groups)) {
        throw codec::DecodeError("bad table kind", r.offset());
    }
    t.kind = static_cast<TableKind>(kind);
    t.op = r.u32();
    if (t.op != kTableRead && t.op != kTableWhole && t.op != kTableAdd && t.op != kTableRemove &&
        t.op != kTableUpdate) {
        throw codec::DecodeError("bad table operation", r.offset());
    }
    uint32_t n = r.u32();
    if (n > kMaxTableRows || n > r.remaining() / 16) {
        throw codec::DecodeError("too many rows", r.offset());
    }
    t.nodes.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        NodeRow row;
        row.uid = r.u64();
        row.host = readString(r);
        row.names = readStrings(r, kMaxHostIds);
        row.addresses = readStrings(r, kMaxHostIds);
        t.nodes.push_back(std::move(row));
    }
    uint32_t g = r.u32();
    // A group row takes at least 8 bytes, the name's length and the host count, so 24 bytes left
    // allow at most 3 rows.
    if (g > kMaxTableRows || g > r.remaining() / 8) {
        throw codec::DecodeError("too many rows", r.offset());
    }
    t.groups.reserve(g);
    for (uint32_t i = 0; i < g; ++i) {
        GroupRow row;
        row.name = readString(r);
        row.hosts = readStrings(r, kMaxGroupMembers);
        t.groups.push_back(std::move(row));
    }
    return t;
}

// Returns the first fault found, or an empty string when there is none.
std::string tableFault(const TableMsg& t) {
    if (t.kind == TableKind::Nodes && !t.groups.empty()) return "group rows in the node table";
    if (t.kind == TableKind::Groups && !t.nodes.empty()) return "node rows in the group table";
    for (const auto& n : t.nodes) {
        if (n.uid == 0) return "a node row with node id 0";
        // A removal needs only the node id, so the row's other fields go unchecked.
        if (t.op == kTableRemove) continue;
        if (!goodName(n.host)) return "a node row without a usable host name";
        if (n.names.size() > kMaxHostIds || n.addresses.size() > kMaxHostIds) {
            return "more than 32 names or addresses for " + n.host;
        }
        for (const auto& s : n.names) {
            if (!goodName(s)) return "an empty or overlong name of " + n.host;
        }
        for (const auto& a : n.addresses) {
            in_addr x{};
            if (a.size() > 15 || ::inet_pton(AF_INET, a.c_str(), &x) != 1) {
                return "\"" + a + "\" of " + n.host + " is no IPv4 address";
            }
        }
    }
    for (const auto& g : t.groups) {
        if (!goodName(g.name)) return "a group row without a usable name";
        // A group is removed by name alone, so its members are not looked at.
        if (t.op == kTableRemove) continue;
        for (const auto& h : g.hosts) {
            if (!goodName(h)) return "an empty or overlong member name of " + g.name;
        }
    }
    return "";
}

}  // namespace nimba::wbx
