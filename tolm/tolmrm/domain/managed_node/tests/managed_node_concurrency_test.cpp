// Many threads defining, renaming, re-identifying and removing nodes of a small set of names
// and ids at once: whatever the interleaving, no two nodes ever share a Hostname or a non-zero
// UniversalId, every node has its row and every row its node, and Name follows Hostname.
// Run it also under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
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
}

}  // namespace
