// The domain tables' writer thread (see table_writer.h).
#include "table_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "placed_file.h"

namespace nimba::wbxd {

// Work passes from the callers to one writer thread: write() and append() push jobs under mutex_
// and notify, and loop() takes the whole queue at once and does the disk work with the mutex
// released, so a caller waits at most for the queue's lock. In each batch the last image is stored
// first, then the appends queued after it go out together through appendAll(). fd_ and broken_
// carry over between batches without a lock, because the writer thread alone touches them until
// the destructor has joined it.
TableWriter::TableWriter(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] { loop(); });
}

TableWriter::~TableWriter() {
    {
        nimba::MutexLock lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    // loop() returns only once the queue is empty, so the join waits for pending jobs and their
    // callbacks; fd_ may be closed only after it.
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void TableWriter::write(std::string image, Done done) {
    nimba::MutexLock lock(mutex_);
    queue_.push_back(Job{true, std::move(image), std::move(done)});
    changed_.notify_all();
}

void TableWriter::append(std::string record, Done done) {
    nimba::MutexLock lock(mutex_);
    queue_.push_back(Job{false, std::move(record), std::move(done)});
    changed_.notify_all();
}

bool TableWriter::appendAll(const std::vector<Job>& jobs, std::string* why) {
    if (broken_) {
        *why = "the domain's tables cannot be added to " + path_ +
               " until they are written whole again";
        return false;
    }
    // Without O_CREAT a missing file fails here and sets broken_, rather than starting a file that
    // has no image.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const auto fail = [&](const char* what) {
        *why = "the domain's tables cannot be added to " + path_ + " (" + what +
               "): " + std::strerror(errno);
        broken_ = true;
        return false;
    };
    if (fd_ < 0) return fail("open");
    // The size before the write is the length to cut back to if the write fails midway.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail("stat");
    std::string bytes;
    for (const Job& j : jobs) bytes += j.bytes;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // ftruncate may overwrite errno, which fail() reads for the message.
            const int err = errno;
            // A record cut short would end the journal at the next load: it goes again.
            (void)::ftruncate(fd_, st.st_size);
            errno = err;
            return fail("write");
        }
        done += static_cast<size_t>(n);
    }
    if (::fdatasync(fd_) != 0) return fail("sync");
    return true;
}

void TableWriter::loop() {
    for (;;) {
        std::vector<Job> jobs;
        {
            nimba::MutexLock lock(mutex_);
            changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;  // stopping with nothing left to write
            jobs.assign(std::make_move_iterator(queue_.begin()),
                        std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        // The newest image covers every job before it: it alone is written for them.
        size_t appendsFrom = 0;
        // Searches backwards for the newest image. With append A, image B, append C, image D,
        // append E queued, i stops at 3: D is stored, A to D are told its result, and E alone is
        // appended.
        for (size_t i = jobs.size(); i-- > 0;) {
            if (!jobs[i].whole) continue;
            std::string why;
            const bool ok = store(path_, jobs[i].bytes, &why);
            if (fd_ >= 0) ::close(fd_);  // the file was replaced: appends open the new one
            fd_ = -1;
            // Set before the appends below, so a failed image also refuses those queued behind it
            // in this batch.
            broken_ = !ok;
            for (size_t k = 0; k <= i; ++k) jobs[k].done(ok, why);
            appendsFrom = i + 1;
            break;
        }
        if (appendsFrom == jobs.size()) continue;
        std::vector<Job> appends(std::make_move_iterator(jobs.begin() + appendsFrom),
                                 std::make_move_iterator(jobs.end()));
        std::string why;
        const bool ok = appendAll(appends, &why);
        for (auto& j : appends) j.done(ok, why);
    }
}

bool TableWriter::store(const std::string& path, const std::string& bytes, std::string* why) {
    try {
        std::filesystem::path dir = std::filesystem::path(path).parent_path();
        std::error_code ec;
        // True only when the directory was created here, so one that already exists keeps its
        // mode.
        if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
        sec::placeFile(path, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       0600, true);
        return true;
    } catch (const std::exception& e) {
        *why = "the domain's tables cannot be written to " + path + ": " + e.what();
        return false;
    }
}

}  // namespace nimba::wbxd
