// The domain daemon's classes: main's creation order makes every class after each class its
// constructor looks up, the table and the order hold the same classes once each, and the
// accessors find what is made and answer NULL for what is not. A class whose constructor looks
// up a class made after it shows as a late lookup.
#include "domain/domain_classes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain/managed_node/managed_node_rccp.h"
#include "domain/tolm_ctrl/tolm_ctrl_rccp.h"
#include "domain/tolmrm_daemon.h"
#include "frame/testing/recording_jotl.h"
#include "frame/testing/tolmrm_test_support.h"

namespace {

using tolmrm::ClassRow;
using tolmrm::DaemonRmcp;

std::vector<std::string> lateText(const DaemonRmcp& rmcp) {
    std::vector<std::string> out;
    for (const auto& l : rmcp.lateLookups()) out.push_back(l.maker + " -> " + l.wanted);
    return out;
}

TEST(DomainClasses, CreationOrderMakesEveryClassAfterWhatItLooksUp) {
    tolmrm_test::ensureTrace();
    recording_jotl::clear();
    TOLMRMRmcp rmcp("XELO.TOLMRM", 1);
    EXPECT_EQ(domain::tolmCtrl(&rmcp), nullptr);
    for (const ClassRow* row : domain::creationOrder) {
        SCOPED_TRACE(row->className);
        nimba::ErrorPtr err;
        EXPECT_NE(rmcp.createRCCP(row->className, nimba::ErrorOut(err)), nullptr);
        EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err.get());
    }
    EXPECT_EQ(lateText(rmcp), std::vector<std::string>{});

    // The table and the order hold the same rows, each once.
    std::vector<const ClassRow*> table(domain::resourceClasses.begin(),
                                       domain::resourceClasses.end());
    std::vector<const ClassRow*> order(domain::creationOrder.begin(), domain::creationOrder.end());
    std::sort(table.begin(), table.end());
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::adjacent_find(table.begin(), table.end()), table.end());
    EXPECT_EQ(table, order);

    EXPECT_NE(domain::tolmCtrl(&rmcp), nullptr);
    EXPECT_NE(domain::managedNodes(&rmcp), nullptr);
    EXPECT_NE(domain::nodeGroups(&rmcp), nullptr);
}

// A class whose constructor looks up XELO.TolmCtrl and the node groups (not in the table).
ostrel_rmf::RMRccp* initLooker(const char* className, rm_object_type type, DaemonRmcp* rmcp) {
    (void)domain::tolmCtrl(rmcp);
    (void)domain::nodeGroups(rmcp);
    return new ostrel_rmf::RMRccp(className, type, rmcp);
}
constexpr ClassRow kLooker{"XELO.Looker", initLooker, "new Looker"};

TEST(DomainClasses, ALookupBeforeTheClassIsMadeIsNoticed) {
    tolmrm_test::ensureTrace();
    static const ClassRow* const table[] = {&domain::kTolmCtrlClass, &kLooker};
    static const ClassRow* const early[] = {&kLooker, &domain::kTolmCtrlClass};
    static const ClassRow* const late[] = {&domain::kTolmCtrlClass, &kLooker};
    struct Case {
        std::span<const ClassRow* const> order;
        std::vector<std::string> lateLookups;
    } cases[] = {
        {early, {"XELO.Looker -> XELO.TolmCtrl"}},
        {late, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order.front()->className);
        tolmrm::DaemonProfile profile = tolmrm::domainDaemonProfile();
        profile.resourceClasses = table;
        profile.creationOrder = c.order;
        DaemonRmcp rmcp(profile, "XELO.TOLMRM", 1);
        for (const ClassRow* row : profile.creationOrder) {
            nimba::ErrorPtr err;
            EXPECT_NE(rmcp.createRCCP(row->className, nimba::ErrorOut(err)), nullptr);
        }
        EXPECT_EQ(lateText(rmcp), c.lateLookups);
        // Once made, the class is found from anywhere.
        EXPECT_NE(domain::tolmCtrl(&rmcp), nullptr);
    }
}

}  // namespace
