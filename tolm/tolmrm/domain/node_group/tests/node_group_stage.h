// The in-process stage of the node-group tests: a resource manager control point with its
// registry tree under the test's root, the node table (its distributed node table answering
// success) and the node-group class on a fake distributed-information library that records
// each refreshed table as one line ("op name=host,host ...") and refuses rows on request.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cu/thread_annotations.h"
#include "domain/managed_node/managed_node_attrs.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/managed_node/managed_node_rcp.h"
#include "domain/node_group/group_table_calls.h"
#include "domain/node_group/node_group_attrs.h"
#include "domain/node_group/node_group_rccp.h"
#include "domain/node_group/node_group_rcp.h"
#include "domain/node_wbx/testing/fake_wbx_client.h"
#include "frame/testing/tolmrm_test_support.h"
#include "qz/values.h"
#include "rmf/rmf.h"

namespace ng_test {

using namespace ostrel_rmf;

class TestRmcp : public RMRmcp {
  public:
    TestRmcp() : RMRmcp("XELO.TOLMRM", 1), tree_("/var/qz/KX/registry/local_tree") {}
    ~TestRmcp() override { cleanup(); }
    RMTree* getTree() override { return &tree_; }

  private:
    RMTree tree_;
};

// The node table's outside calls, in memory.
using QuietNodeClient = fake_wbx::FakeWBXClient;

// The library: each refreshed table becomes one line "op name=host,host ..."; a refused row
// or refresh is recorded with "refused".
class FakeTable : public GroupTableCalls {
  public:
    struct Table {
        int op;
        std::string rows;
        bool refused = false;
    };
    int initTable(int op, void** table) override {
        *table = new Table{op, ""};
        return 0;
    }
    int putGroup(void* table, const char* name, char** hosts, unsigned count) override {
        auto* t = static_cast<Table*>(table);
        nimba::MutexLock lock(mutex_);
        if (refusePuts_ > 0) {
            --refusePuts_;
            t->refused = true;
            return 5;
        }
        t->rows += std::string(" ") + name + "=";
        for (unsigned i = 0; i < count; ++i) t->rows += (i ? "," : "") + std::string(hosts[i]);
        return 0;
    }
    int refreshTable(void* table) override {
        auto* t = static_cast<Table*>(table);
        nimba::MutexLock lock(mutex_);
        lines_.push_back(std::to_string(t->op) + t->rows + (t->refused ? " refused" : ""));
        return refreshResult_;
    }
    void freeTable(void* table) override {
        nimba::MutexLock lock(mutex_);
        ++freed_;
        delete static_cast<Table*>(table);
    }
    std::vector<std::string> take() {
        nimba::MutexLock lock(mutex_);
        return std::move(lines_);
    }
    void refusePuts(int n) {
        nimba::MutexLock lock(mutex_);
        refusePuts_ = n;
    }
    void refreshResult(int rc) {
        nimba::MutexLock lock(mutex_);
        refreshResult_ = rc;
    }

  private:
    nimba::Mutex mutex_;
    std::vector<std::string> lines_ GUARDED_BY(mutex_);
    int refusePuts_ GUARDED_BY(mutex_) = 0;
    int refreshResult_ GUARDED_BY(mutex_) = 0;
    int freed_ GUARDED_BY(mutex_) = 0;
};

using tolmrm_test::str;

// A string-array value over strings the caller keeps.
struct List {
    explicit List(std::vector<const char*> items) : block(qz_array_new(items.size())) {
        for (size_t i = 0; i < items.size(); ++i)
            block->elements[i].ptr_char = const_cast<char*>(items[i]);
    }
    ~List() { std::free(block); }
    rm_attribute_value_t attr(int32_t id) const {
        rm_attribute_value_t a{};
        a.rm_attribute_id = id;
        a.rm_data_type = QZ_CHAR_PTR_ARRAY;
        a.rm_value.ptr_array = block;
        return a;
    }
    qz_array_t* block;
};

class Stage {
  public:
    Stage() { start(); }
    ~Stage() { rmcp.reset(); }
    void start() {
        rmcp = std::make_unique<TestRmcp>();
        nodes = new ManagedNodeRccp("XELO.ManagedNode", 0, rmcp.get(), clock,
                                    std::make_shared<QuietNodeClient>());
        groups = new NodeGroupRccp("XELO.NodeGroup", 0, rmcp.get(), clock, table);
    }
    void restart() {
        rmcp.reset();
        start();
    }
    qz_resource_handle_t addNode(const char* host) {
        rm_attribute_value_t a = str(managed_node::HostnameId, host);
        cu_error_t* err = nullptr;
        qz_resource_handle_t* h = nodes->createResource(nullptr, &a, 1, &err);
        EXPECT_EQ(err, nullptr) << tolmrm_test::errorText(err);
        if (err) cu_rel_error_1(err);
        qz_resource_handle_t out{};
        if (h) out = *h;
        std::free(h);
        return out;
    }
    // Gives a node's row a Hostname straight in the node table, as a row stored before host
    // names were checked: a name no define or change would take now.
    void storeHostnameAsOfOld(const qz_resource_handle_t& node, const char* name) {
        qz_value_t key{};
        key.ptr_rsrc_handle = const_cast<qz_resource_handle_t*>(&node);
        qz_value_t v{};
        v.ptr_char = const_cast<char*>(name);
        const char* names[] = {"Hostname", "Name"};
        const qz_value_t* values[] = {&v, &v};
        const qz_data_type_t types[] = {QZ_CHAR_PTR, QZ_CHAR_PTR};
        nodes->getTable()->updateFieldsByKey(QZ_RSRC_HANDLE_PTR, key, 2, names, values, types);
    }
    // A node's host-name change through the node table's write.
    void renameNode(const qz_resource_handle_t& node, const char* name) {
        rm_attribute_value_t a = str(managed_node::HostnameId, name);
        RMAttributeIdResponse rsp;
        static_cast<ManagedNodeRcp*>(nodes->findRcpByHandle(&node))
            ->setAttributeValues(&rsp, &a, 1);
        for (const RMResponseElement& e : rsp.takeElements())
            EXPECT_EQ(e.error, nullptr) << tolmrm_test::errorText(e.error.get());
    }
    // A group's stored lists.
    std::vector<std::string> members(const qz_resource_handle_t& h) {
        nimba::MutexLock lock(groups->groupMutex());
        return groups->readGroupByHandle(&h).memberList;
    }
    std::vector<std::string> expanded(const qz_resource_handle_t& h) {
        nimba::MutexLock lock(groups->groupMutex());
        return groups->readGroupByHandle(&h).expMemberList;
    }
    // Defines a group; its handle (the test fails on an error).
    qz_resource_handle_t define(std::vector<rm_attribute_value_t> attrs) {
        RMDefineResourceResponse rsp;
        groups->defineResource(&rsp, nullptr, attrs.data(), attrs.size());
        std::vector<RMResponseElement> e = rsp.takeElements();
        EXPECT_EQ(e.size(), 1u);
        if (e.empty()) return {};
        EXPECT_EQ(e[0].error, nullptr) << tolmrm_test::errorText(e[0].error.get());
        return e[0].handle;
    }
    NodeGroupRcp* group(const qz_resource_handle_t& h) {
        return static_cast<NodeGroupRcp*>(groups->findRcpByHandle(&h));
    }
    void rename(const qz_resource_handle_t& h, const char* name) {
        rm_attribute_value_t a = str(node_group::NameId, name);
        RMAttributeIdResponse rsp;
        group(h)->setAttributeValues(&rsp, &a, 1);
        for (const RMResponseElement& e : rsp.takeElements())
            EXPECT_EQ(e.error, nullptr) << tolmrm_test::errorText(e.error.get());
    }
    void undefine(const qz_resource_handle_t& h) {
        RMUndefineResourcesResponse rsp;
        groups->undefineResources(&rsp, nullptr, &h, 1);
    }

    std::shared_ptr<RMManualClock> clock = std::make_shared<RMManualClock>();
    std::shared_ptr<FakeTable> table = std::make_shared<FakeTable>();
    std::unique_ptr<TestRmcp> rmcp;
    ManagedNodeRccp* nodes = nullptr;
    NodeGroupRccp* groups = nullptr;
};

}  // namespace ng_test
