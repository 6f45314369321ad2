// Writes the domain's tables to their file on a thread of its own, so that wbxd's I/O thread
// never waits for the disk. Writes coalesce: while one is under way, newer images replace each
// other and the next write takes the newest, telling every caller whose image it covers. A
// publisher is answered once its change is on disk (or the write failed).
//
// Threads: write() from wbxd's I/O thread, the writer's own thread; mutex_ guards the queue.
// The callbacks run on the writer's thread (the server posts them to its I/O thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cu/thread_annotations.h"

namespace nimba::wbxd {

class TableWriter {
  public:
    // ok, and why when not.
    using Done = std::function<void(bool ok, const std::string& why)>;

    explicit TableWriter(std::string path);
    // Writes what is pending, then stops.
    ~TableWriter();
    TableWriter(const TableWriter&) = delete;
    TableWriter& operator=(const TableWriter&) = delete;

    // Queues the whole file's bytes; done is called when they, or newer ones, are on disk.
    void write(std::string image, Done done) EXCLUDES(mutex_);

    // Places bytes at path whole (a new file beside it, synchronised, renamed over it; the
    // directory made 0700 when missing). False, with *why, when it cannot.
    static bool store(const std::string& path, const std::string& bytes, std::string* why);

  private:
    void loop() EXCLUDES(mutex_);

    const std::string path_;
    nimba::Mutex mutex_;
    nimba::CondVar changed_;
    std::optional<std::string> pending_ GUARDED_BY(mutex_);
    std::vector<Done> waiting_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace nimba::wbxd
