// The class's attribute table against the ids and names both daemons share: every definition
// sits at the position of its id under its shared name, and the attributes the hardware daemon
// mirrors are strings it can copy as received.
#include "domain/managed_node/managed_node_attrs.h"

#include <gtest/gtest.h>
#include <string.h>

#include "frame/managed_node_attr_ids.h"

namespace {

TEST(ManagedNodeAttrs, TableMatchesTheSharedIds) {
    for (uint32_t id = 0; id < managed_node::PersResAttrCount; ++id) {
        SCOPED_TRACE(id);
        ASSERT_NE(managed_node::persResAttrs[id].name, nullptr);
        EXPECT_STREQ(managed_node::persResAttrs[id].name, managed_node::kPersAttrNames[id]);
    }
    for (size_t k = 0; k < managed_node::kMirroredAttrCount; ++k) {
        const int32_t id = managed_node::kMirroredAttrIds[k];
        SCOPED_TRACE(managed_node::kMirroredAttrNames[k]);
        EXPECT_STREQ(managed_node::persResAttrs[id].name, managed_node::kMirroredAttrNames[k]);
        EXPECT_EQ(managed_node::persResAttrs[id].data_type, QZ_CHAR_PTR);
    }
}

}  // namespace
