// The domain's node table and node-group table as wbxd keeps them: taken from the publisher
// (libqz_di), kept in memory by key (node id, group name); image() is the whole file, which the
// server has written after every change (TableWriter), so that a restarted wbxd knows the
// domain at once.
//
// The file ("/var/qz/dm/domain_tables", mode 0600 in a 0700 directory) is placed whole (a new
// file beside it, synchronised, renamed over it): a wbxd killed at any moment leaves the last
// state or the one before, never a torn one. A file that cannot be read at start is reported
// and set aside ("…/domain_tables.bad"); the tables start empty and unpublished then.
//
// One thread (wbxd's I/O thread) uses an object; it has no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wbx/tables.h"

namespace nimba::wbxd {

class DomainTables {
  public:
    explicit DomainTables(std::string path);

    // Reads the file; false, with *why, when it exists and cannot be used (set aside then).
    bool load(std::string* why);

    // Applies a publication (its rows checked already with wbx::tableFault). *changed tells
    // whether the table differs now.
    void apply(const wbx::TableMsg& t, bool* changed);
    // The file's bytes for the tables as they are.
    std::string image() const;

    bool nodesPublished() const { return nodesPublished_; }
    bool groupsPublished() const { return groupsPublished_; }
    const std::map<uint64_t, wbx::NodeRow>& nodes() const { return nodes_; }
    const std::map<std::string, wbx::GroupRow>& groups() const { return groups_; }

    // The rows as a read answers them (op kTableWhole when published).
    wbx::TableMsg snapshot(wbx::TableKind kind) const;

  private:
    std::string path_;
    bool nodesPublished_ = false;
    bool groupsPublished_ = false;
    std::map<uint64_t, wbx::NodeRow> nodes_;
    std::map<std::string, wbx::GroupRow> groups_;
};

}  // namespace nimba::wbxd
