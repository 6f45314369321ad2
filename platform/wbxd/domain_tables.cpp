// The domain's tables in wbxd (see domain_tables.h).
#include "domain_tables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nimba::wbxd {

namespace {

// Keeps the node and group tables in memory and turns them into file bytes and back. load()
// decodes the image and then replays the records through the same apply() that live publications
// take. For a new change apply() comes first and nextWrite() second, because an image is built
// from the tables as they stand at that moment. nodes_ and uidsByHost_ are kept in step through
// index() and unindex(), and wholeNext_ forces an image where appending a record would not do.
constexpr uint32_t kMagic = 0x4E444D54;  // "NDMT"
constexpr uint32_t kImageOnly = 1;       // the first format: an image, nothing after it
constexpr uint32_t kJournalled = 2;      // an image, then the records of later changes
constexpr size_t kRecordHeader = 8;      // u32 length, u32 checksum
constexpr size_t kMinJournal = 1 << 20;  // records kept before a new image, at least

// CRC-32 (the polynomial of Ethernet and zip, reflected).
uint32_t checksum(std::string_view bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // One step for each bit of the index: 128 is shifted down to 1 in seven steps, and the
            // eighth makes t[128] = 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    // With no bytes at all the two inversions cancel out, so the checksum of an empty input is 0.
    return c ^ 0xFFFFFFFFu;
}

// The group rows of a publication applied in place (no copy of the table): true when the
// table differs afterwards.
bool applyGroups(std::map<std::string, wbx::GroupRow>& rows, const wbx::TableMsg& t) {
    // The new table is built aside and compared first, so publishing the same rows again reports
    // no change. A name that occurs twice keeps its last row.
    if (t.op == wbx::kTableWhole) {
        std::map<std::string, wbx::GroupRow> next;
        for (const auto& r : t.groups) next[r.name] = r;
        if (next == rows) return false;
        rows.swap(next);
        return true;
    }
    bool changed = false;
    for (const auto& r : t.groups) {
        auto it = rows.find(r.name);
        if (t.op == wbx::kTableRemove) {
            if (it == rows.end()) continue;
            rows.erase(it);
            changed = true;
        } else if (it == rows.end()) {
            rows.emplace(r.name, r);
            changed = true;
        } else if (!(it->second == r)) {
            it->second = r;
            changed = true;
        }
    }
    return changed;
}

// A publication that may stand in the journal.
bool journalled(const wbx::TableMsg& t) {
    // apply() takes every kind other than Nodes for groups, so the kind has to be tested before a
    // record gets there. A read changes nothing and has no place in the journal.
    return (t.kind == wbx::TableKind::Nodes || t.kind == wbx::TableKind::Groups) &&
           t.op != wbx::kTableRead && wbx::tableFault(t).empty();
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
    const std::string data = ss.str();
    uint32_t version = 0;
    size_t end = 0;
    try {
        codec::Reader r(data);
        // A wrong first word gives version 0, which the next test rejects.
        version = r.u32() == kMagic ? r.u32() : 0;
        if (version != kImageOnly && version != kJournalled) {
            throw codec::DecodeError("not a table file of this version", 0);
        }
        bool nodes = r.u8() != 0;
        bool groups = r.u8() != 0;
        wbx::TableMsg n = wbx::decodeTable(r);
        wbx::TableMsg g = wbx::decodeTable(r);
        if (version == kImageOnly) r.expectEnd();
        if (!wbx::tableFault(n).empty() || !wbx::tableFault(g).empty() ||
            n.kind != wbx::TableKind::Nodes || g.kind != wbx::TableKind::Groups) {
            throw codec::DecodeError("rows that do not fit", 0);
        }
        // Members are set only after both tables have been decoded and checked, so an image
        // rejected above has put no rows in place.
        nodesPublished_ = nodes;
        groupsPublished_ = groups;
        for (auto& row : n.nodes) {
            // The row is indexed before it is moved from, since index() still needs its host name.
            index(row, nullptr);
            nodes_[row.uid] = std::move(row);
        }
        for (auto& row : g.groups) groups_[row.name] = std::move(row);
        end = r.offset();
    } catch (const codec::DecodeError& e) {
        *why = path_ + " cannot be read (" + e.what() + "); it is set aside as " + path_ +
               ".bad and the tables start empty";
        nodes_.clear();
        groups_.clear();
        uidsByHost_.clear();
        nodesPublished_ = groupsPublished_ = false;
        std::error_code ec;
        // A failed rename is ignored: wholeNext_ still has its initial true here, so the next
        // write is a whole image in any case.
        std::filesystem::rename(path_, path_ + ".bad", ec);
        return false;
    }
    imageBytes_ = end;
    // The records, each applied as it was when it was answered; the first that is not whole
    // ends the journal.
    while (data.size() - end >= kRecordHeader) {
        codec::Reader header(data.data() + end, kRecordHeader);
        const uint32_t length = header.u32();
        const uint32_t sum = header.u32();
        // Tested before the checksum touches the body, which must lie inside data. With 100 bytes
        // left, 92 is the longest length accepted.
        if (length > data.size() - end - kRecordHeader) break;
        const std::string_view body(data.data() + end + kRecordHeader, length);
        if (checksum(body) != sum) break;
        wbx::TableMsg t;
        try {
            codec::Reader r(body);
            t = wbx::decodeTable(r);
            r.expectEnd();
        } catch (const codec::DecodeError&) {
            break;
        }
        if (!journalled(t)) break;
        bool changed = false;
        apply(t, &changed);
        // end moves only past a record that has been applied, so it marks where the usable part of
        // the file stops.
        end += kRecordHeader + length;
    }
    journalBytes_ = end - imageBytes_;
    // The file carries on as it is, unless it is of the first format or its end must go.
    wholeNext_ = version != kJournalled;
    if (end < data.size()) {
        *why = path_ + ": the last " + std::to_string(data.size() - end) +
               " bytes hold no whole change (one that was never answered); they are cut off";
        if (::truncate(path_.c_str(), static_cast<off_t>(end)) != 0) {
            *why += " at the next write (" + std::string(std::strerror(errno)) + ")";
            // A record appended behind the broken tail would never be reached by a later load,
            // which stops at that tail; a whole image replaces it instead.
            wholeNext_ = true;
        }
    }
    return true;
}

wbx::TableMsg DomainTables::snapshot(wbx::TableKind kind) const {
    wbx::TableMsg t;
    t.kind = kind;
    if (kind == wbx::TableKind::Nodes) {
        // Rows can be present before any whole table was published, through single changes; they
        // are still listed, but under kTableRead. image() stores the tables in this form too.
        t.op = nodesPublished_ ? wbx::kTableWhole : wbx::kTableRead;
        for (const auto& [uid, row] : nodes_) t.nodes.push_back(row);
    } else {
        t.op = groupsPublished_ ? wbx::kTableWhole : wbx::kTableRead;
        for (const auto& [name, row] : groups_) t.groups.push_back(row);
    }
    return t;
}

// The pointer leads into nodes_, so it must not be kept across a later apply(). The lookup with
// at() relies on the index naming only ids that nodes_ holds; the ids are ordered, so of 3 and 7
// the row of 3 is used.
const std::vector<std::string>* DomainTables::addressesOf(const std::string& host) const {
    auto it = uidsByHost_.find(host);
    if (it == uidsByHost_.end() || it->second.empty()) return nullptr;
    return &nodes_.at(*it->second.begin()).addresses;
}

void DomainTables::index(const wbx::NodeRow& row, std::set<std::string>* hosts) {
    uidsByHost_[row.host].insert(row.uid);
    if (hosts != nullptr) hosts->insert(row.host);
}

void DomainTables::unindex(const wbx::NodeRow& row, std::set<std::string>* hosts) {
    auto it = uidsByHost_.find(row.host);
    if (it != uidsByHost_.end()) {
        it->second.erase(row.uid);
        // Empty sets are dropped, so the index does not grow with host names that have gone.
        if (it->second.empty()) uidsByHost_.erase(it);
    }
    if (hosts != nullptr) hosts->insert(row.host);
}

void DomainTables::applyNodes(const wbx::TableMsg& t, bool* changed, std::set<std::string>* hosts) {
    *changed = false;
    if (t.op == wbx::kTableWhole) {
        std::map<uint64_t, wbx::NodeRow> next;
        for (const auto& r : t.nodes) next[r.uid] = r;
        // An identical table returns before the index is touched, and hosts receives no names.
        if (next == nodes_) return;
        // The old rows leave the index before the swap and the new ones enter after it, so a host
        // found only in the old table does not linger.
        for (const auto& [uid, row] : nodes_) unindex(row, hosts);
        nodes_.swap(next);
        for (const auto& [uid, row] : nodes_) index(row, hosts);
        *changed = true;
        return;
    }
    for (const auto& r : t.nodes) {
        auto it = nodes_.find(r.uid);
        if (t.op == wbx::kTableRemove) {
            if (it == nodes_.end()) continue;
            // unindex() reads the row's host, so it must run before the erase.
            unindex(it->second, hosts);
            nodes_.erase(it);
        } else if (it == nodes_.end()) {
            index(r, hosts);
            nodes_.emplace(r.uid, r);
        } else if (!(it->second == r)) {
            // The old row is unindexed before it is overwritten. If node 5 moves from host a to
            // host b, its id leaves a and enters b, and hosts receives both names.
            unindex(it->second, hosts);
            it->second = r;
            index(r, hosts);
        } else {
            continue;
        }
        *changed = true;
    }
}

void DomainTables::apply(const wbx::TableMsg& t, bool* changed, std::set<std::string>* hosts) {
    if (t.kind == wbx::TableKind::Nodes) {
        applyNodes(t, changed, hosts);
        // The first whole publication counts as a change even when its rows equal those held, for
        // example an empty table over an empty one, because the published flag must reach the
        // file. The flag is therefore tested before it is set.
        if (t.op == wbx::kTableWhole && !nodesPublished_) *changed = true;
        if (t.op == wbx::kTableWhole) nodesPublished_ = true;
    } else {
        *changed = applyGroups(groups_, t);
        if (t.op == wbx::kTableWhole && !groupsPublished_) *changed = true;
        if (t.op == wbx::kTableWhole) groupsPublished_ = true;
    }
}

std::string DomainTables::nextWrite(const wbx::TableMsg& t, bool* whole) {
    // A whole table is about as large as the image that holds it: the image is written.
    if (!wholeNext_ && t.op != wbx::kTableWhole) {
        std::string rec = record(t);
        // With an image of 3,000,000 bytes the records may reach 3,000,000 bytes; with one of
        // 200,000 the floor of 1,048,576 applies.
        if (journalBytes_ + rec.size() <= std::max(kMinJournal, imageBytes_)) {
            journalBytes_ += rec.size();
            *whole = false;
            return rec;
        }
    }
    // The image already contains t, which was applied before this call, so t needs no record of
    // its own. The counters are set as if the write will succeed; a caller whose write fails must
    // call writeFailed().
    std::string bytes = image();
    imageBytes_ = bytes.size();
    journalBytes_ = 0;
    wholeNext_ = false;
    *whole = true;
    return bytes;
}

std::string DomainTables::record(const wbx::TableMsg& t) {
    codec::Writer body;
    wbx::encodeTable(body, t);
    const std::string b = body.release();
    codec::Writer w;
    // The length counts the body alone, so a body of 100 bytes makes a record of 108. load() reads
    // these two words in the same order.
    w.u32(static_cast<uint32_t>(b.size()));
    w.u32(checksum(b));
    w.raw(b.data(), b.size());
    return w.release();
}

std::string DomainTables::image() const {
    codec::Writer w;
    w.u32(kMagic);
    // The journalled version is written even without records, so that later ones can be appended;
    // load() rejects any bytes after an image of the first format.
    w.u32(kJournalled);
    w.u8(nodesPublished_ ? 1 : 0);
    w.u8(groupsPublished_ ? 1 : 0);
    wbx::encodeTable(w, snapshot(wbx::TableKind::Nodes));
    wbx::encodeTable(w, snapshot(wbx::TableKind::Groups));
    return w.release();
}

}  // namespace nimba::wbxd
