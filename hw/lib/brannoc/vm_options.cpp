// The Java virtual machine's options and the settings behind them (see vm_options.h).
#include "vm_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cu/root.h"

namespace brannoc {

namespace {

// The class path entries, each a system path.
constexpr const char* kClassPath[] = {
    "/opt/nimba/codebase",
    kJavaArchive,
    "/opt/freeware/cimom",
    "/opt/nimba/codebase/xerces.jar",
    "/opt/nimba/codebase/plq.jar",
    "/usr/kemtro/codebase/pluginjars/xerces.jar",
    "/usr/kemtro/codebase/pluginjars/plq.jar",
    "/usr/kemtro/codebase/pluginjars/sniacimom.jar",
};
constexpr const char* kCimomProperties = "/opt/plq/data/cim.properties";
constexpr const char* kKeyStore = "/usr/kemtro/codebase/WQ.pubkr";
// Checked against the file's size before the buffer for its text is allocated.
constexpr size_t kMaxSettingsFile = 64 * 1024;

// A trailing carriage return is dropped too, so a settings line ending in CR LF yields the same
// value as one ending in LF.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Only the leading entries have fixed positions: the verbose entry goes in at index 7 and moves
// "-Xmx256m" from 7 to 8. One entry holds the password in plain text, so the returned vector is
// itself a secret.
std::vector<std::string> javaVmOptions(const std::string& password, bool verbose,
                                       const std::string& crashDirectory) {
    std::string classPath;
    for (const char* entry : kClassPath) {
        // The separator goes between entries only; an empty class path entry would mean the
        // current directory to Java.
        if (!classPath.empty()) classPath += ':';
        classPath += nimba::rooted(entry);
    }
    std::vector<std::string> options = {
        "abort",
        "-Djava.compiler=zopral",
        "-Djava.class.path=" + classPath,
        "-Djava.library.path=" + nimba::rooted(kPluginDirectory),
        "-Dorg.snia.wbem.cimom.properties=" + nimba::rooted(kCimomProperties),
        "-Djavax.net.ssl.keyStore=" + nimba::rooted(kKeyStore),
        "-Djavax.net.ssl.keyStorePassword=" + password,
    };
    if (verbose) options.push_back("-verbose:jni,class,gc");
    options.push_back("-Xmx256m");
    options.push_back("-Xoss1024k");
    options.push_back("-Xss1024k");
    options.push_back("-Xrs");
    // The virtual machine replaces %p with its process id.
    options.push_back("-XX:ErrorFile=" + crashDirectory + "/hs_err_pid%p.log");
    return options;
}

bool keyStorePassword(std::string* password, std::string* why) {
    *password = kDefaultKeyStorePassword;
    const std::string path = nimba::rooted(kSettingsFile);
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; O_NOFOLLOW
    // refuses a link as the last component.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file means the default. Other failures return false with the default
        // already in *password, so callers must go by the result.
        if (errno == ENOENT) return true;
        *why = path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    // Examines the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        *why = path + ": " + strerror(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600) {
        *why = path + ": not a regular file owned by root with mode 0600";
        ok = false;
    } else if (st.st_size > static_cast<off_t>(kMaxSettingsFile)) {
        *why = path + ": too long";
        ok = false;
    } else {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // A read may return fewer bytes than asked, so it repeats until the size from fstat is
        // reached; end of file before that means the file shrank and counts as a failure.
        while (ok && got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *why = path + ": cannot be read";
                ok = false;
            } else {
                got += static_cast<size_t>(n);
            }
        }
    }
    ::close(fd);
    size_t pos = 0;
    while (ok && pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline ends at the end of the text; pos then passes the size and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The line splits at its first '=', so "keyStorePassword = a=b" gives "a=b". A later line
        // with the same name replaces an earlier one.
        if (trimmed(line.substr(0, eq)) == kKeyStorePasswordName) {
            std::string value = trimmed(line.substr(eq + 1));
            // Wiped before the assignment, which could otherwise move to a new buffer and leave
            // the old bytes behind.
            wipe(password);
            *password = value;
            wipe(&value);
        }
        wipe(&line);
    }
    wipe(&text);
    return ok;
}

bool crashReportDirectory(std::string* path) {
    *path = nimba::rooted(kCrashReportDirectory);
    // The parents are ordinary system directories; the last one is the plug-in's own.
    std::string parent;
    // The search starts at 1 to skip the leading slash: "/var/opt/nimba/brannoc" makes "/var",
    // "/var/opt" and "/var/opt/nimba" here, and the last directory below with its own mode.
    for (size_t slash = path->find('/', 1); slash != std::string::npos;
         slash = path->find('/', slash + 1)) {
        parent = path->substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // EEXIST does not tell what exists, so it is examined; lstat makes a link fail the directory
    // test instead of being followed.
    if (::lstat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    // An existing directory with another mode is changed to 0700 rather than refused.
    return (st.st_mode & 0777) == 0700 || ::chmod(path->c_str(), 0700) == 0;
}

bool redirectStandardError(const char* path) {
    // strnlen reads at most kVerbosePathSize bytes, so an unterminated buffer of that size is
    // refused without reading past it.
    if (path == nullptr || *path == '\0' || strnlen(path, kVerbosePathSize) >= kVerbosePathSize) {
        return false;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Text still buffered goes to the old destination before the descriptor changes.
    fflush(stderr);
    // The duplicate does not inherit O_CLOEXEC, so standard error stays open across an exec.
    bool ok = ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

void wipe(std::string* secret) {
    // explicit_bzero is not optimised away as a plain memset before a clear could be.
    if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
    secret->clear();
}

}  // namespace brannoc
