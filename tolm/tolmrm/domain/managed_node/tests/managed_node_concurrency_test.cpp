// Many threads defining, renaming, re-identifying and removing nodes of a small set of names
// and ids at once: whatever the interleaving, no two nodes ever share a Hostname or a non-zero
// UniversalId, every node has its row and every row its node, and Name follows Hostname. And a
// stalled audit-log manager stalls no define of another node.
// Run it also under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/managed_node/tests/managed_node_fixture.h"

namespace {

using namespace mn_test;

// Sixteen threads released at once, each defining a node under one shared identity: exactly one
// define passes in every round, for a shared host name and for a shared universal id.
TEST(ManagedNodeConcurrency, RacingDefinesOfOneIdentityMakeOneNode) {
    struct Case {
        const char* what;
        bool sameName;
    };
    for (Case c : {Case{"one host name", true}, Case{"one universal id", false}}) {
        SCOPED_TRACE(c.what);
        Stage s;
        s.removeAll();
        constexpr int kThreads = 16;
        constexpr int kRounds = 40;
        std::barrier start(kThreads);
        std::atomic<int> passed[kRounds] = {};
        auto worker = [&](int t) {
            for (int round = 0; round < kRounds; ++round) {
                std::string name = "race" + std::to_string(round);
                if (!c.sameName) name += "-" + std::to_string(t);
                const uint64_t uid = c.sameName ? 0 : 5000 + round;
                std::vector<rm_attribute_value_t> attrs = {str(HostnameId, name.c_str()),
                                                           u64(UniversalIdId, uid)};
                start.arrive_and_wait();
                cu_error_t* err = nullptr;
                qz_resource_handle_t* h =
                    s.nodes->createResource(nullptr, attrs.data(), attrs.size(), &err);
                if (h != nullptr) ++passed[round];
                std::free(h);
                if (err) cu_rel_error_1(err);
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
        for (auto& t : threads) t.join();
        for (int round = 0; round < kRounds; ++round) EXPECT_EQ(passed[round].load(), 1) << round;
        EXPECT_EQ(s.rowCount(), static_cast<uint32_t>(kRounds));
    }
}

TEST(ManagedNodeConcurrency, IdentitiesStayUniqueUnderSixteenWriters) {
    Stage s;
    s.monitorClass({ResourceDefinedClassId, ResourceUndefinedClassId});
    constexpr int kThreads = 16;
    constexpr int kSteps = 150;
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) names.push_back("node" + std::to_string(i));

    auto worker = [&](int seed) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % n); };
        for (int step = 0; step < kSteps; ++step) {
            const std::string& name = names[pick(names.size())];
            const uint64_t uid = 1 + pick(8);
            switch (pick(4)) {
                case 0:
                case 1: {  // define
                    std::vector<rm_attribute_value_t> attrs = {str(HostnameId, name.c_str()),
                                                               u64(UniversalIdId, uid)};
                    cu_error_t* err = nullptr;
                    qz_resource_handle_t* h =
                        s.nodes->createResource(nullptr, attrs.data(), attrs.size(), &err);
                    std::free(h);
                    if (err) cu_rel_error_1(err);
                    break;
                }
                case 2: {  // rename or re-identify a node through a set request
                    ManagedNodeRcp* r = s.nodes->getRcpByHostname(name.c_str());
                    if (r == nullptr) break;
                    const std::string to = names[pick(names.size())];
                    std::vector<rm_attribute_value_t> attrs = {str(HostnameId, to.c_str()),
                                                               u64(UniversalIdId, 1 + pick(8))};
                    RMAttributeIdResponse resp;
                    if (pick(2) == 0) {
                        r->setAttributeValues(&resp, attrs.data(), attrs.size());
                    } else {
                        cu_error_t* err = nullptr;
                        r->updateAttributeValues(attrs.data(), attrs.size(), &err);
                        if (err) cu_rel_error_1(err);
                    }
                    r->unreserve();
                    break;
                }
                default: {  // remove
                    ManagedNodeRcp* r = s.nodes->getRcpByHostname(name.c_str());
                    if (r == nullptr) break;
                    qz_resource_handle_t h = *r->getResourceHandle();
                    r->unreserve();
                    RMUndefineResourcesResponse resp;
                    s.nodes->undefineResources(&resp, nullptr, &h, 1);
                    break;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 1000 + t);
    for (auto& t : threads) t.join();

    qz_array_t* all = s.nodes->getAllRsrcHandles();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->element_count, s.nodes->rcpCount());
    std::set<std::string> hosts;
    std::set<uint64_t> uids;
    for (uint32_t i = 0; i < all->element_count; ++i) {
        const qz_resource_handle_t& h = *all->elements[i].ptr_rsrc_handle;
        ASSERT_NE(s.rcp(h), nullptr);
        std::string host = s.text(h, HostnameId);
        EXPECT_TRUE(hosts.insert(host).second) << "two nodes named " << host;
        EXPECT_EQ(s.text(h, NameId), host);
        uint64_t uid = s.rcp(h)->getHostUniversalId();
        if (uid != 0) {
            EXPECT_TRUE(uids.insert(uid).second) << "two nodes with id " << uid;
        }
    }
    qz_array_free(QZ_RSRC_HANDLE_PTR_ARRAY, all);
    // The distributed table names exactly the nodes with an id, each under its current name.
    std::map<uint64_t, std::string> expected;
    for (const std::string& host : hosts) {
        ManagedNodeRcp* r = s.nodes->getRcpByHostname(host.c_str());
        ASSERT_NE(r, nullptr);
        if (r->getHostUniversalId() != 0) expected[r->getHostUniversalId()] = host;
        r->unreserve();
    }
    std::map<uint64_t, std::string> published;
    for (auto& [uid, row] : s.client->table()) published[uid] = row.host;
    EXPECT_EQ(published, expected);
}

// A refusal made under the identity lock (a define, a rename, a new universal id, the undoing
// of a rename the distributed table refused) writes its audit-log entry, and the audit-log
// manager stalls in that write: defines of other nodes go on meanwhile, and the entry is
// written all the same.
TEST(ManagedNodeConcurrency, AStalledAuditLogStallsNoDefineOfAnotherNode) {
    struct Case {
        const char* what;
        const char* entry;  // a piece of the entry's text that stalls
        std::function<void(Stage&, const qz_resource_handle_t& mine)> refused;
    };
    auto setOf = [](Stage& s, const qz_resource_handle_t& h, rm_attribute_value_t a) {
        RMAttributeIdResponse resp;
        s.rcp(h)->setAttributeValues(&resp, &a, 1);
    };
    const std::vector<Case> cases = {
        {"a define of a taken name", "2655-006",
         [](Stage& s, const qz_resource_handle_t&) { s.defineError({str(HostnameId, "taken")}); }},
        {"a define of a name outside the rule", "2655-035",
         [](Stage& s, const qz_resource_handle_t&) { s.defineError({str(HostnameId, "a b")}); }},
        {"a rename to a taken name", "2655-006",
         [&](Stage& s, const qz_resource_handle_t& mine) {
             setOf(s, mine, str(HostnameId, "taken"));
         }},
        {"an update to a taken universal id", "2655-032",
         [](Stage& s, const qz_resource_handle_t& mine) {
             const rm_attribute_value_t a = u64(UniversalIdId, 77);
             cu_error_t* err = nullptr;
             EXPECT_EQ(s.rcp(mine)->updateAttributeValues(&a, 1, &err), -1);
             cu_rel_error_1(err);
         }},
        {"a rename the distributed table refuses, undone", "2655-036",
         [&](Stage& s, const qz_resource_handle_t& mine) {
             s.client->refuseAdd = true;
             setOf(s, mine, str(HostnameId, "fresh"));
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s;
        s.removeAll();
        Logging logging;
        s.define({str(HostnameId, "taken"), u64(UniversalIdId, 77)});
        // With a UniversalId, so that a rename moves its distributed row.
        const qz_resource_handle_t mine =
            s.define({str(HostnameId, "mine"), u64(UniversalIdId, 5)});

        recording_jotl::holdEntriesWith(c.entry);
        std::thread refusing([&] { c.refused(s, mine); });
        recording_jotl::waitForHeldEntry();  // the refusal is writing its entry now

        nimba::Mutex m;  // guards defined
        nimba::CondVar cv;
        bool defined = false;
        std::thread others([&] {
            for (int i = 0; i < 3; ++i) {
                const std::string name = "other" + std::to_string(round) + "-" + std::to_string(i);
                s.define({str(HostnameId, name.c_str())});
            }
            nimba::MutexLock lock(m);
            defined = true;
            cv.notify_all();
        });
        {
            // Correct code defines at once; the bound only ends a test that would otherwise wait
            // for good on a lock held across the stalled write.
            nimba::MutexLock lock(m);
            cv.wait_for(m, std::chrono::seconds(60), [&]() REQUIRES(m) { return defined; });
            EXPECT_TRUE(defined) << "the defines waited for the stalled audit-log entry";
        }
        recording_jotl::releaseHeldEntries();
        refusing.join();
        others.join();
        s.client->refuseAdd = false;

        size_t written = 0;
        for (const auto& e : recording_jotl::entries())
            if (e.text.find(c.entry) != std::string::npos) ++written;
        EXPECT_EQ(written, 1u);
        EXPECT_EQ(s.rowCount(), 5u);
        ++round;
    }
}

}  // namespace
