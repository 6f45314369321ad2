// placeFile (see placed_file.h): mkstemp beside the name, fchmod, write, fsync, then link(2)
// (which never replaces) or rename(2), and an fsync of the directory.
#include "placed_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace nimba::sec {

namespace {

std::string errnoText(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + strerror(err);
}

// Recursion climbs to the nearest ancestor that exists, then makes the missing levels while
// unwinding. With only /a present, "/a/b/c" calls itself for "/a/b" and "/a", then makes b before
// c.
void makeDirs(const std::string& dir) {
    if (dir.empty()) return;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is not a directory");
        return;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) makeDirs(dir.substr(0, slash));
    // EEXIST counts as success because another process may make the directory between the stat and
    // this mkdir.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error(errnoText("cannot make directory", dir, errno));
    }
}

}  // namespace

Placed placeFile(const std::string& path, const unsigned char* data, size_t len, mode_t mode,
                 bool replace) {
    // The directory part is "." for "x", "/" for "/x" and "/a" for "/a/x".
    size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : path.substr(0, slash);
    makeDirs(dir);
    // The temporary shares the target's directory because link and rename cannot cross file
    // systems. mkstemp writes the chosen name into tmp, which the later unlink calls rely on.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error(errnoText("cannot create a file beside", path, errno));
    // Saves errno before close and unlink can change it, and always throws. It may be used only
    // while fd is open.
    auto fail = [&](const std::string& what) {
        int err = errno;
        close(fd);
        unlink(tmp.c_str());
        throw std::runtime_error(errnoText(what, path, err));
    };
    if (fchmod(fd, mode) != 0) fail("cannot set the mode of");
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return sets no errno, so one is supplied for the message.
            if (n == 0) errno = ENOSPC;
            fail("cannot write");
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) fail("cannot synchronise");
    // This failure bypasses fail, which would close the descriptor a second time.
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        throw std::runtime_error(errnoText("cannot close", path, err));
    }
    Placed placed = Placed::Made;
    if (replace) {
        if (rename(tmp.c_str(), path.c_str()) != 0) {
            int err = errno;
            unlink(tmp.c_str());
            throw std::runtime_error(errnoText("cannot rename into", path, err));
        }
    } else {
        // link() never replaces: a file that appeared meanwhile wins.
        if (link(tmp.c_str(), path.c_str()) != 0) {
            int err = errno;
            unlink(tmp.c_str());
            if (err == EEXIST) return Placed::Existed;
            throw std::runtime_error(errnoText("cannot link into", path, err));
        }
        unlink(tmp.c_str());
    }
    // Syncing the directory makes the new name durable. Errors here are ignored, since the file is
    // already in place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return placed;
}

}  // namespace nimba::sec
