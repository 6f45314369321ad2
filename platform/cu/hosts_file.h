// The root's hosts file (<root>/etc/hosts), parsed once and kept in memory for the host
// look-ups. hosts(5): an IPv4 address, the canonical name, aliases; '#' starts a comment;
// names compare without regard to case; lines whose first word is no IPv4 address are
// skipped. A table is never changed once made, so threads keep using the one they took
// while a newer one replaces it.
//
// The file is read again only when it changes: when its device, inode, size or modification
// time differ from those of the copy in memory. A file whose modification time lies within
// kUnsettledSeconds of the moment it was read may still be rewritten without that time
// moving on (file times advance in ticks, seconds on some file systems); such a copy is
// checked against the file's bytes on every look-up until the file has been quiet long
// enough, so a change is never missed.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimba::cu_detail {

using Ipv4 = std::array<char, 4>;  // network byte order

struct HostAnswer {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<Ipv4> addrs;
};

class HostsFile {
  public:
    static constexpr int kUnsettledSeconds = 2;

    // One version of the file, parsed.
    class Table {
      public:
        explicit Table(const std::string& text);
        // The first line naming the host gives the canonical name and aliases; every line
        // naming it adds its address (once). False when no line names it.
        bool byName(const char* name, HostAnswer* out) const;
        // The first line of the address gives the name and aliases.
        bool byAddr(const Ipv4& addr, HostAnswer* out) const;

      private:
        struct Line {
            Ipv4 addr;
            std::vector<std::string> names;  // canonical name first
        };
        struct Named {
            size_t firstLine;
            std::vector<Ipv4> addrs;
        };
        void answer(const Line& line, HostAnswer* out) const;

        std::vector<Line> lines_;
        std::unordered_map<std::string, Named> byName_;  // keyed by the name in lower case
        std::unordered_map<uint32_t, size_t> byAddr_;    // the address's first line
    };

    // The table of the file as it is now, or nullptr when there is no regular file that can
    // be read. Thread-safe; throws std::bad_alloc (std::system_error when its mutex fails).
    static std::shared_ptr<const Table> current();
};

}  // namespace nimba::cu_detail
