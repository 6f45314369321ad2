// The domain tables' writer thread (see table_writer.h).
#include "table_writer.h"

#include <sys/stat.h>

#include <filesystem>

#include "placed_file.h"

namespace nimba::wbxd {

TableWriter::TableWriter(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] { loop(); });
}

TableWriter::~TableWriter() {
    {
        nimba::MutexLock lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

void TableWriter::write(std::string image, Done done) {
    nimba::MutexLock lock(mutex_);
    pending_ = std::move(image);
    waiting_.push_back(std::move(done));
    changed_.notify_all();
}

void TableWriter::loop() {
    for (;;) {
        std::string image;
        std::vector<Done> done;
        {
            nimba::MutexLock lock(mutex_);
            changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return pending_ || stopping_; });
            if (!pending_) return;  // stopping with nothing left to write
            image = std::move(*pending_);
            pending_.reset();
            done.swap(waiting_);
        }
        std::string why;
        bool ok = store(path_, image, &why);
        for (auto& d : done) d(ok, why);
    }
}

bool TableWriter::store(const std::string& path, const std::string& bytes, std::string* why) {
    try {
        std::filesystem::path dir = std::filesystem::path(path).parent_path();
        std::error_code ec;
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
