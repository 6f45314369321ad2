// What the plug-in hands the Java virtual machine it creates: the option strings in their
// order, the key-store password setting, the directory of crash reports, and the verbose file.
//
// Options, in order: "abort" (the abort hook), "-Djava.compiler=zopral", the class path, the
// library path, the cimom properties, the key store and its password, "-verbose:jni,class,gc"
// when verbose, "-Xmx256m", "-Xoss1024k", "-Xss1024k"; then "-Xrs" (the virtual machine takes
// no stop signal: SIGTERM and SIGINT stay with the daemon's own orderly stop) and
// "-XX:ErrorFile=" into a directory only root can read (a crash report lists the options,
// the password among them). Every path is a rooted system path, so that under a test root the
// class path holds the root's archive and the natives bind to the root's plug-in.
#pragma once

#include <string>
#include <vector>

namespace brannoc {

inline constexpr const char* kJavaArchive = "/opt/nimba/codebase/pxvlibrary.jar";
inline constexpr const char* kPluginDirectory = "/opt/nimba/lib";
inline constexpr const char* kDecryptLibrary = "libdecrypt.so";
inline constexpr const char* kDecryptFunction = "pw_decrypt";
inline constexpr const char* kVerboseSetting = "HC_JAVA_VERBOSE";
inline constexpr const char* kSettingsFile = "/etc/opt/nimba/brannoc.conf";
inline constexpr const char* kKeyStorePasswordName = "keyStorePassword";
inline constexpr const char* kDefaultKeyStorePassword = "wumk";
inline constexpr const char* kCrashReportDirectory = "/var/opt/nimba/brannoc";
inline constexpr size_t kVerbosePathSize = 1024;

// The option strings (the first is "abort"; the caller attaches the hook to it).
std::vector<std::string> javaVmOptions(const std::string& keyStorePassword, bool verbose,
                                       const std::string& crashDirectory);

// The key-store password: the setting keyStorePassword of the rooted settings file when the
// file is there, else the default. The file must be a regular file, not a link, owned by root,
// with mode 0600; otherwise (or when it cannot be read) false, with the reason in *why (which
// never holds the password).
bool keyStorePassword(std::string* password, std::string* why);

// The rooted crash report directory, made (mode 0700) when missing; false when it cannot be
// made or is not a directory of this user's with mode 0700.
bool crashReportDirectory(std::string* path);

// Opens the verbose file (a name of fewer than kVerbosePathSize bytes; created with mode 0600,
// truncated, never through a link) and makes it the standard error stream. false when refused
// or when it cannot be opened (standard error is then unchanged).
bool redirectStandardError(const char* path);

// Overwrites a string's bytes before it is dropped.
void wipe(std::string* secret);

}  // namespace brannoc
