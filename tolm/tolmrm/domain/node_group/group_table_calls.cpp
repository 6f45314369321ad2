// The product's calls of the node-group table. Until the distributed-information library is
// part of the platform, every operation is answered with success and hands nothing on.
#include "domain/node_group/group_table_calls.h"

namespace {

class ProductCalls : public GroupTableCalls {
  public:
    int initTable(int op, void** table) override {
        (void)op;
        *table = nullptr;
        return 0;
    }
    int putGroup(void* table, const char* groupName, char** hostNames, unsigned count) override {
        (void)table;
        (void)groupName;
        (void)hostNames;
        (void)count;
        return 0;
    }
    int refreshTable(void* table) override {
        (void)table;
        return 0;
    }
    void freeTable(void* table) override { (void)table; }
};

}  // namespace

GroupTableCalls::~GroupTableCalls() = default;

std::shared_ptr<GroupTableCalls> GroupTableCalls::product() {
    static const std::shared_ptr<GroupTableCalls> calls = std::make_shared<ProductCalls>();
    return calls;
}
