// Helpers of the access-control editor's tests: whole-file reads and writes, file modes, and a
// child process that holds the file lock until told what to do.
#pragma once

#include <sys/types.h>

#include <string>

namespace acltest {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
void makeDirs(const std::string& dir);
// The test root's access-control file and template (system paths under NIMBA_ROOT).
std::string aclPath();
std::string templatePath();

// A child process holding an exclusive flock on a file.
class LockHolder {
  public:
    // Forks; returns once the child holds the lock.
    explicit LockHolder(const std::string& path);
    // Tells the child to release the lock and waits for it (if not done yet).
    ~LockHolder();  // never throws
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // The child renames a new file with this content over the path (as another editor would)
    // and then releases the lock and ends.
    void replaceAndRelease(const std::string& content);
    void release();

  private:
    void finish(char command, const std::string& content);
    pid_t pid_ = -1;
    int toChild_ = -1;
};

}  // namespace acltest
