// Writes the domain's tables to their file on a thread of its own, so that wbxd's I/O thread
// never waits for the disk. Two kinds of write, done in the order they were asked for:
//   - write(image): the whole file, placed whole (a new file beside it, synchronised, renamed
//     over it). Images coalesce: an image covers every write asked for before it, so those
//     still queued are dropped and their callers told with it.
//   - append(record): bytes added at the file's end; the records queued together are written
//     at once and synchronised once.
// A publisher is answered once its change is on disk (or the write failed). After a failed
// write the file may lack a change: every append fails until an image was placed again, so
// that no later record stands in the file without one before it. An append cut short is cut
// off the file again where it can be.
//
// Threads: write() and append() from wbxd's I/O thread, the writer's own thread; mutex_
// guards the queue. The callbacks run on the writer's thread (the server posts them to its
// I/O thread).
#pragma once

#include <deque>
#include <functional>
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
    // Queues bytes to add at the end of the file as it stands (which must exist: the caller
    // writes an image first when it has none); done is called once they are on disk.
    void append(std::string record, Done done) EXCLUDES(mutex_);

    // Places bytes at path whole (a new file beside it, synchronised, renamed over it; the
    // directory made 0700 when missing). False, with *why, when it cannot.
    static bool store(const std::string& path, const std::string& bytes, std::string* why);

  private:
    struct Job {
        bool whole = false;
        std::string bytes;
        Done done;
    };
    void loop() EXCLUDES(mutex_);
    // Appends the records of jobs (writer thread); false, with *why, on failure.
    bool appendAll(const std::vector<Job>& jobs, std::string* why);

    const std::string path_;
    nimba::Mutex mutex_;
    nimba::CondVar changed_;
    std::deque<Job> queue_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_;
    // Writer thread only.
    int fd_ = -1;
    bool broken_ = false;  // the file may lack a change: appends fail until an image is placed
};

}  // namespace nimba::wbxd
