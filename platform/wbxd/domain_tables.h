// The domain's node table and node-group table as wbxd keeps them: taken from the publisher
// (libqz_di), kept in memory by key (node id, group name), and kept in one file so that a
// restarted wbxd knows the domain at once.
//
// The file ("/var/qz/dm/domain_tables", mode 0600 in a 0700 directory) is an image of the
// tables followed by a journal: each change taken since the image is appended as one record
// (its length, a checksum, the publication as it came) and synchronised before its publisher
// is answered (TableWriter), so a change costs what it carries, not the size of the tables.
// Once the records outgrow the image (and 1 MiB), or after a whole-table publication or a
// failed write, the next change writes a new image instead: placed whole (a new file beside
// it, synchronised, renamed over it), which drops the records it covers in the same step.
//
// Load: the image, then the records in order. A record cut short or not matching its checksum
// (a wbxd killed while it wrote one, which was therefore never answered) ends the journal:
// it and anything after it are cut off. A file of the first format (an image alone) loads as
// it is and is written whole at the next change. A file whose image cannot be read is
// reported and set aside ("…/domain_tables.bad"); the tables start empty and unpublished then.
//
// One thread (wbxd's I/O thread) uses an object; it has no lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wbx/tables.h"

namespace nimba::wbxd {

class DomainTables {
  public:
    explicit DomainTables(std::string path);

    // Reads the file; false, with *why, when it exists and cannot be used (set aside then).
    // True otherwise, with *why telling what was cut off the journal's end, if anything.
    bool load(std::string* why);

    // Applies a publication (its rows checked already with wbx::tableFault). *changed tells
    // whether the table differs now; hosts (may be NULL) receives the host names of node rows
    // that came, went or changed (a whole table: every host name before and after).
    void apply(const wbx::TableMsg& t, bool* changed, std::set<std::string>* hosts = nullptr);

    // What the file needs for the change t just applied: a record to append (*whole false),
    // or the whole file (*whole true).
    std::string nextWrite(const wbx::TableMsg& t, bool* whole);
    // A write failed: the next one is the whole file.
    void writeFailed() { wholeNext_ = true; }

    // The file's bytes for the tables as they are (an image without records).
    std::string image() const;
    // The journal record of one change.
    static std::string record(const wbx::TableMsg& t);

    bool nodesPublished() const { return nodesPublished_; }
    bool groupsPublished() const { return groupsPublished_; }
    const std::map<uint64_t, wbx::NodeRow>& nodes() const { return nodes_; }
    const std::map<std::string, wbx::GroupRow>& groups() const { return groups_; }
    // The addresses of the node row of host with the lowest node id; NULL when none has it.
    const std::vector<std::string>* addressesOf(const std::string& host) const;

    // The rows as a read answers them (op kTableWhole when published).
    wbx::TableMsg snapshot(wbx::TableKind kind) const;

  private:
    void applyNodes(const wbx::TableMsg& t, bool* changed, std::set<std::string>* hosts);
    void index(const wbx::NodeRow& row, std::set<std::string>* hosts);
    void unindex(const wbx::NodeRow& row, std::set<std::string>* hosts);

    std::string path_;
    bool nodesPublished_ = false;
    bool groupsPublished_ = false;
    std::map<uint64_t, wbx::NodeRow> nodes_;
    std::map<std::string, wbx::GroupRow> groups_;
    std::map<std::string, std::set<uint64_t>> uidsByHost_;
    bool wholeNext_ = true;    // no usable file yet, or the last write failed
    size_t imageBytes_ = 0;    // of the file's image
    size_t journalBytes_ = 0;  // records appended after it
};

}  // namespace nimba::wbxd
