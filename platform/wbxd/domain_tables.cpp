// The domain's tables in wbxd (see domain_tables.h).
#include "domain_tables.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nimba::wbxd {

namespace {

constexpr uint32_t kMagic = 0x4E444D54;  // "NDMT"
constexpr uint32_t kVersion = 1;

template <typename Map, typename Row, typename Key>
bool applyRows(Map& rows, uint32_t op, const std::vector<Row>& in, Key key) {
    Map before = rows;
    if (op == wbx::kTableWhole) {
        rows.clear();
        for (const auto& r : in) rows[key(r)] = r;
    } else {
        for (const auto& r : in) {
            if (op == wbx::kTableRemove) {
                rows.erase(key(r));
            } else {
                rows[key(r)] = r;
            }
        }
    }
    return rows != before;
}

}  // namespace

DomainTables::DomainTables(std::string path) : path_(std::move(path)) {}

bool DomainTables::load(std::string* why) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        *why = path_ + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    try {
        codec::Reader r(data);
        if (r.u32() != kMagic || r.u32() != kVersion) {
            throw codec::DecodeError("not a table file of this version", 0);
        }
        bool nodes = r.u8() != 0;
        bool groups = r.u8() != 0;
        wbx::TableMsg n = wbx::decodeTable(r);
        wbx::TableMsg g = wbx::decodeTable(r);
        r.expectEnd();
        if (!wbx::tableFault(n).empty() || !wbx::tableFault(g).empty() ||
            n.kind != wbx::TableKind::Nodes || g.kind != wbx::TableKind::Groups) {
            throw codec::DecodeError("rows that do not fit", 0);
        }
        nodesPublished_ = nodes;
        groupsPublished_ = groups;
        for (auto& row : n.nodes) nodes_[row.uid] = std::move(row);
        for (auto& row : g.groups) groups_[row.name] = std::move(row);
        return true;
    } catch (const codec::DecodeError& e) {
        *why = path_ + " cannot be read (" + e.what() + "); it is set aside as " + path_ +
               ".bad and the tables start empty";
        std::error_code ec;
        std::filesystem::rename(path_, path_ + ".bad", ec);
        return false;
    }
}

wbx::TableMsg DomainTables::snapshot(wbx::TableKind kind) const {
    wbx::TableMsg t;
    t.kind = kind;
    if (kind == wbx::TableKind::Nodes) {
        t.op = nodesPublished_ ? wbx::kTableWhole : wbx::kTableRead;
        for (const auto& [uid, row] : nodes_) t.nodes.push_back(row);
    } else {
        t.op = groupsPublished_ ? wbx::kTableWhole : wbx::kTableRead;
        for (const auto& [name, row] : groups_) t.groups.push_back(row);
    }
    return t;
}

void DomainTables::apply(const wbx::TableMsg& t, bool* changed) {
    if (t.kind == wbx::TableKind::Nodes) {
        *changed = applyRows(nodes_, t.op, t.nodes, [](const wbx::NodeRow& r) { return r.uid; });
        if (t.op == wbx::kTableWhole && !nodesPublished_) *changed = true;
        if (t.op == wbx::kTableWhole) nodesPublished_ = true;
    } else {
        *changed =
            applyRows(groups_, t.op, t.groups, [](const wbx::GroupRow& r) { return r.name; });
        if (t.op == wbx::kTableWhole && !groupsPublished_) *changed = true;
        if (t.op == wbx::kTableWhole) groupsPublished_ = true;
    }
}

std::string DomainTables::image() const {
    codec::Writer w;
    w.u32(kMagic);
    w.u32(kVersion);
    w.u8(nodesPublished_ ? 1 : 0);
    w.u8(groupsPublished_ ? 1 : 0);
    wbx::encodeTable(w, snapshot(wbx::TableKind::Nodes));
    wbx::encodeTable(w, snapshot(wbx::TableKind::Groups));
    return w.release();
}

}  // namespace nimba::wbxd
