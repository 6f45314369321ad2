// The product's calls of the node-group table: the distributed-information library, one
// table object per publication. A whole publication names the group table first, so that a
// domain without groups empties the table WBX holds.
#include "domain/node_group/group_table_calls.h"

#include "di/di.h"

namespace {

class ProductCalls : public GroupTableCalls {
  public:
    int initTable(int op, void** table) override {
        di_table_t t = nullptr;
        int rc = di_init_table_1(static_cast<di_table_op_t>(op), &t);
        if (rc == DI_OK && op == kGroupTableAll) rc = di_ngn_null_table_1(t);
        if (rc != DI_OK) {
            di_free_table_1(t);
            t = nullptr;
        }
        *table = t;
        return rc;
    }
    int putGroup(void* table, const char* groupName, char** hostNames, unsigned count) override {
        return di_ngn_table_entry_1(static_cast<di_table_t>(table), groupName,
                                    count > 0 ? hostNames : nullptr, count);
    }
    int refreshTable(void* table) override {
        return di_refresh_table_1(static_cast<di_table_t>(table));
    }
    void freeTable(void* table) override { di_free_table_1(static_cast<di_table_t>(table)); }
};

}  // namespace

GroupTableCalls::~GroupTableCalls() = default;

std::shared_ptr<GroupTableCalls> GroupTableCalls::product() {
    static const std::shared_ptr<GroupTableCalls> calls = std::make_shared<ProductCalls>();
    return calls;
}
