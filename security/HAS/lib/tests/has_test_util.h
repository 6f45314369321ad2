// Helpers of the host authentication library's tests: files as bytes, the thread's error
// record in a comparable form, big-endian record images, and a second process that holds
// a record lock or runs a step with other rights.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "cu/root.h"
#include "sec/sec_buffer.h"

namespace has_test {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes, mode_t mode);
mode_t fileMode(const std::string& path);  // the permission bits

// The calling thread's error record: id, message number and arguments as text.
struct ErrorRecord {
    int id = -1;
    int msg = -1;
    std::string catalog;
    std::vector<std::string> args;
};
ErrorRecord lastError();
void clearError();

void putBE(Bytes& b, uint32_t v);
uint32_t getBE(const Bytes& b, size_t off);

// A host token: big-endian magic and type, then the key.
Bytes token(uint32_t type, const Bytes& key);
// The bytes of one slot: the header words big-endian, name, zero, key, and zeros up to
// recsize (0: the record's own size).
Bytes slot(const std::string& name, uint32_t type, const Bytes& key, uint32_t active = 2,
           uint32_t recsize = 0);
// A struck-out slot of recsize bytes.
Bytes struckOut(uint32_t recsize);
Bytes concat(const std::vector<Bytes>& parts);
Bytes keyOf(size_t len, uint8_t seed);

// Stores name's token through the public call.
int store(const std::string& name, uint32_t type, const Bytes& key);

// The rooted default paths of the three files, with their directory made.
std::string thlPath();
std::string pubKeyPath();
std::string privKeyPath();

// Runs fn in a child process (as an unprivileged user when the tests run as root) and
// answers its result, or -1 when the child did not end normally.
int inChild(const std::function<int()>& fn, bool unprivileged);

// A child process that holds a record lock on a file until destroyed.
class LockHolder {
  public:
    LockHolder(const std::string& path, bool exclusive);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool holding() const { return holding_; }

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool holding_ = false;
};

}  // namespace has_test
