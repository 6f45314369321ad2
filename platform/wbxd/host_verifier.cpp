// The workers that check host proofs (see host_verifier.h).
#include "host_verifier.h"

#include "cu/cu.h"
#include "qz_has.h"
#include "sec/host_proof.h"

namespace nimba::wbxd {

// Checks host proofs on a pool of threads fed from one bounded queue. submit() adds a job under
// mutex_ and wakes one worker, which takes it out, runs check() without that lock and passes the
// result to done_. stop() sets the flag that both submit() and the workers obey, so nothing is
// queued or started after it.
HostVerifier::HostVerifier(size_t workers, Done done) : done_(std::move(done)) {
    if (workers == 0) workers = 1;
    // workers_ is the last member declared, so everything the new threads use is already
    // constructed.
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

HostVerifier::~HostVerifier() { stop(); }

bool HostVerifier::submit(Job job) {
    MutexLock lock(mutex_);
    if (stopping_ || queue_.size() >= kMaxQueued) return false;
    queue_.push_back(std::move(job));
    changed_.notify_one();
    return true;
}

void HostVerifier::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        queue_.clear();
        changed_.notify_all();
    }
    // Joined after mutex_ is released, because the workers need it to see the flag. A worker must
    // not call this from done_, as it would join itself.
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
}

void HostVerifier::work() {
    for (;;) {
        Job job;
        {
            MutexLock lock(mutex_);
            while (queue_.empty() && !stopping_) changed_.wait(mutex_);
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        Result r = check(job);
        done_(job, r);
    }
}

HostVerifier::Result HostVerifier::check(const Job& job) {
    Result r;
    if (!sec::isProvableHostName(job.host)) {
        r.why = "\"" + job.host + "\" is not a host name that can be proved";
        return r;
    }
    // These tests need no library call, so a proof made for another host is refused without
    // waiting for libraryMutex_.
    if (job.serverName.empty() || job.serverName.size() > sec::kMaxProofName ||
        !sec::namesThisHost(job.serverName, job.localName, job.localAddress)) {
        r.why = "the proof was made for another host (\"" + job.serverName + "\")";
        return r;
    }
    std::string token;
    int rc = 0;
    {
        MutexLock lock(libraryMutex_);
        sec_buffer_t tok = nullptr;
        rc = sec_get_host_token(job.host.c_str(), &tok);
        if (rc == 0) {
            token.assign(static_cast<const char*>(tok->value), tok->length);
            sec_release_host_token(&tok);  // wipes the value and frees it with its descriptor
        } else {
            cu_clear_error_1();  // the thread's record would otherwise stay with it
        }
    }
    if (rc == QZHAS_E_NOHOST) {
        r.why = "the trusted host list holds no key of " + job.host;
        return r;
    }
    if (rc != 0) {
        r.why = "the trusted host list cannot be read (error " + std::to_string(rc) + ")";
        return r;
    }
    // The signature is checked on the copied token after libraryMutex_ is released, so workers can
    // do this part in parallel.
    r.proven = sec::verifyHostProof(
        token, sec::proofMessage(job.challenge, job.host, job.serverName), job.signature, &r.why);
    return r;
}

}  // namespace nimba::wbxd
