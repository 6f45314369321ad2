// A benchmark's root and the programs it runs (see bench_stage.h).
#include "bench_stage.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace nimba::testing {

// Gives a benchmark a private copy of an image directory as its NIMBA_ROOT and keeps the programs
// started for it. The start functions all add to processes_, which owns each Process through its
// own pointer, so the references and pointers handed out survive growth of the vector and end with
// stop or with the stage. The variable is set for the whole process, and the destructor puts the
// earlier value back.
BenchStage::BenchStage(const std::string& image, const std::string& name) {
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    // Replaces the X's in place, so from here tmpl names the new directory.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("no temporary directory " + tmpl);
    std::error_code ec;
    std::filesystem::copy(image, tmpl, std::filesystem::copy_options::recursive, ec);
    if (ec) {
        // The destructor does not run for a constructor that throws, so a partial copy has to be
        // removed here.
        std::filesystem::remove_all(tmpl);
        throw std::runtime_error("cannot copy " + image + " to " + tmpl + ": " + ec.message());
    }
    root_ = tmpl;
    if (const char* old = ::getenv("NIMBA_ROOT")) {
        hadRoot_ = true;
        oldRoot_ = old;
    }
    ::setenv("NIMBA_ROOT", root_.c_str(), 1);
}

// Processes go first, the latest started before the earlier ones, while their root still exists;
// left to the member's own destruction, they would outlast the directory.
BenchStage::~BenchStage() {
    while (!processes_.empty()) processes_.pop_back();
    std::error_code ec;  // a root that cannot be removed is left, as a kept one would be
    if (!keep_) std::filesystem::remove_all(root_, ec);
    if (hadRoot_) {
        ::setenv("NIMBA_ROOT", oldRoot_.c_str(), 1);
    } else {
        ::unsetenv("NIMBA_ROOT");
    }
}

Launch BenchStage::logTo(const std::string& name) const {
    return Launch{0, root_ + "/" + name + ".log"};
}

Process& BenchStage::start(std::vector<std::string> argv, std::vector<std::string> extraEnv,
                           const Launch& launch) {
    processes_.push_back(std::make_unique<Process>(std::move(argv), std::move(extraEnv), launch));
    return *processes_.back();
}

Process* BenchStage::startWbxd(const std::string& program, const Launch& launch, int seconds) {
    Process& p = start({program}, {}, launch);
    // On a timeout the process stays in processes_ until the stage is destroyed, although the
    // caller gets no pointer to it.
    return waitUntil(wbxAnswers, seconds) ? &p : nullptr;
}

Process* BenchStage::startServing(std::vector<std::string> argv,
                                  const std::vector<std::string>& classes,
                                  std::vector<std::string> extraEnv, const Launch& launch,
                                  int seconds) {
    Process& p = start(std::move(argv), std::move(extraEnv), launch);
    const bool served = waitUntil(
        [&] {
            // With no classes this is true at once, so the call does not wait for any service.
            return std::all_of(classes.begin(), classes.end(),
                               [](const std::string& c) { return wbxClassServed(c); });
        },
        seconds);
    return served ? &p : nullptr;
}

int BenchStage::stop(Process* process, int sig) {
    auto it = std::find_if(processes_.begin(), processes_.end(),
                           [&](const std::unique_ptr<Process>& p) { return p.get() == process; });
    if (it == processes_.end()) return -1;
    // The status is fetched before erase destroys the Process, after which the caller's pointer is
    // dangling. A process that is not in the list gives -1.
    const int status = (*it)->stop(sig);
    processes_.erase(it);
    return status;
}

}  // namespace nimba::testing
