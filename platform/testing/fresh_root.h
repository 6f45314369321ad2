// A fresh NIMBA_ROOT for one test process (or the demo): a new private directory under
// $TMPDIR, filled with a copy of the build's stage (installed catalogs, templates), and
// exported as NIMBA_ROOT so that every fixed path of the system lands inside it.
#pragma once

#include <string>

namespace nimba::testing {

class FreshRoot {
  public:
    // Creates the directory, copies the stage into it, sets NIMBA_ROOT and puts the root's
    // usr/bin first in PATH.
    FreshRoot();
    // Removes the directory (unless NIMBA_KEEP_ROOT is set in the environment) and
    // restores the previous NIMBA_ROOT.
    ~FreshRoot();
    FreshRoot(const FreshRoot&) = delete;
    FreshRoot& operator=(const FreshRoot&) = delete;

    const std::string& path() const { return path_; }
    // path() followed by an absolute system path, e.g. file("/var/qz/cfg/qzwbx.acls").
    std::string file(const std::string& system_path) const { return path_ + system_path; }

  private:
    std::string path_;
    std::string previous_;
    std::string previousPath_;
    bool hadPath_ = false;
    bool had_previous_ = false;
};

// The root of the current test process, made by the test main before any test runs.
const FreshRoot& currentRoot();

// The build tree (for tests that start the project's programs).
std::string binaryDir();

}  // namespace nimba::testing
