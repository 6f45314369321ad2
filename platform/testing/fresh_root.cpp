// Makes and removes the per-process NIMBA_ROOT of the tests.
#include "fresh_root.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace nimba::testing {

FreshRoot::FreshRoot() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimba-root-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ;
    std::error_code ec;
    fs::copy(NIMBA_STAGE_DIR, path_, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
    if (ec) throw std::runtime_error("cannot copy the stage into " + path_ + ": " + ec.message());
    if (const char* prev = getenv("NIMBA_ROOT")) {
        had_previous_ = true;
        previous_ = prev;
    }
    setenv("NIMBA_ROOT", path_.c_str(), 1);
    // Programs the daemons find through PATH (the simulated console's package query) are
    // the root's own: its usr/bin comes first for this process and everything it starts.
    const char* path = getenv("PATH");
    hadPath_ = path != nullptr;
    if (hadPath_) previousPath_ = path;
    setenv("PATH", (path_ + "/usr/bin" + (path != nullptr ? ":" + previousPath_ : "")).c_str(), 1);
}

FreshRoot::~FreshRoot() {
    if (hadPath_)
        setenv("PATH", previousPath_.c_str(), 1);
    else
        unsetenv("PATH");
    if (had_previous_) {
        setenv("NIMBA_ROOT", previous_.c_str(), 1);
    } else {
        unsetenv("NIMBA_ROOT");
    }
    if (getenv("NIMBA_KEEP_ROOT") != nullptr) {
        fprintf(stderr, "kept test root %s\n", path_.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string binaryDir() { return NIMBA_BINARY_DIR; }

}  // namespace nimba::testing
