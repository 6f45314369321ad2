// Where the active records of the trusted host list start, as this process left the list: a
// change pass reads the whole list once to make it, and then finds a host with one read at its
// record instead of a read of the list from the start (the list of a large cluster holds tens
// of thousands of records, and a node's store is a pass per name).
//
// The index describes one file as this process's last pass left it: the same path, device,
// inode, size and modification time. Another process changing the list changes its size (an
// append) or its modification time, and the next pass reads the list again; a record found
// through the index is read and checked before it is used, so a change made elsewhere in place
// that the times do not show is seen there too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace has_detail {

class ThlIndex {
  public:
    // The process's one index; its mutex is held for a whole change pass.
    static ThlIndex& shared() {
        static ThlIndex index;
        return index;
    }
    std::mutex mutex;

    // Whether the index describes the file at path as st shows it.
    bool describes(const std::string& path, const struct stat& st) const {
        return valid_ && path == path_ && st.st_dev == dev_ && st.st_ino == ino_ &&
               st.st_size == size_ && st.st_mtim.tv_sec == mtime_.tv_sec &&
               st.st_mtim.tv_nsec == mtime_.tv_nsec;
    }
    // An active record of name (UTF-8) at offset at; records are added in file order.
    void added(const std::string& name, off_t at) { active_[name].push_back(at); }
    // The record of name at offset at is no longer active.
    void removed(const std::string& name, off_t at) {
        auto it = active_.find(name);
        if (it == active_.end()) return;
        for (auto r = it->second.begin(); r != it->second.end(); ++r) {
            if (*r != at) continue;
            it->second.erase(r);
            break;
        }
        if (it->second.empty()) active_.erase(it);
    }
    // The offset of the first active record of name, or -1 when it has none.
    off_t first(const std::string& name) const {
        auto it = active_.find(name);
        return it == active_.end() ? -1 : it->second.front();
    }
    // The index now describes the file at path as st shows it.
    void seal(const std::string& path, const struct stat& st) {
        valid_ = true;
        path_ = path;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        size_ = st.st_size;
        mtime_ = st.st_mtim;
    }
    // Describes no file and holds no record (before a full read of the list, after a pass
    // that failed, or when the list was not what the index said).
    void forget() {
        valid_ = false;
        active_.clear();
    }

  private:
    ThlIndex() = default;
    bool valid_ = false;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
    struct timespec mtime_ = {};
    std::unordered_map<std::string, std::vector<off_t>> active_;
};

}  // namespace has_detail
