// The checks and look-ups of XELO.NodeGroup: member validation, the cycle check, select
// strings (validity and evaluation against the node table), and the look-ups of groups by
// name. Names enter selections only as quoted literals, so a group or host name holding quotes
// or operators finds only itself. Every function here runs with the class lock held.
#include <cstring>
#include <string>
#include <unordered_set>

#include "domain/domain_classes.h"
#include "domain/managed_node/managed_node_rccp.h"
#include "domain/node_group/node_group_rccp.h"
#include "frame/daemon_helpers.h"

using namespace ostrel_rmf;
using namespace node_group;

// Returns 1 at the first repeated string, otherwise 0, as for a null list: {a, b, a} gives 1. The
// set holds views into the list's own strings, so nothing is copied.
int checkForDuplicateStrings(const qz_array_t* list) {
    if (list == nullptr) return 0;
    std::unordered_set<std::string_view> seen;
    for (uint32_t i = 0; i < list->element_count; ++i) {
        const char* s = list->elements[i].ptr_char;
        // A null entry cannot become a string view. Skipping it also means that two nulls do not
        // count as duplicates, so callers that refuse nulls must test for them separately.
        if (s == nullptr) continue;
        if (!seen.insert(s).second) return 1;
    }
    return 0;
}

// Returns 1 if at least one row has the name, 0 if none has, and -1 if the read failed. *error is
// set on -1 alone and then belongs to the caller.
int NodeGroupRccp::ngExist(const char* name, cu_error_t** error) {
    try {
        return readGroupsByName(name != nullptr ? name : "", nullptr) > 0 ? 1 : 0;
    } catch (const std::exception& e) {
        *error = logCaughtError("NodeGroupRccp::ngExist", e).release();
        return -1;
    }
}

// Scans the whole table for a member entry equal to "+" plus the name, and returns 1 at the first
// hit. The result -1 means unknown. The write path tests for nonzero, so a failed scan blocks a
// rename and triggers a recomputation.
int NodeGroupRccp::isMemberofOtherNG(const char* name) {
    if (name == nullptr) return 0;
    const std::string entry = std::string("+") + name;
    try {
        static const char* const kColumns[] = {"Name", "MemberList"};
        const uint32_t count = resourceTable_->getRowCount();
        for (uint32_t i = 0; i < count; ++i) {
            char* rowName = nullptr;
            qz_array_t* list = nullptr;
            qz_value_t v[2] = {};
            resourceTable_->getFieldsByIndex(i, 2, kColumns, v);
            rowName = v[0].ptr_char;
            list = v[1].ptr_array;
            bool nests = false;
            // The group's own row is skipped, since the question is about other groups. A row
            // without a name cannot be ruled out as another group, so its list is still searched.
            if (rowName == nullptr || std::strcmp(rowName, name) != 0) {
                for (uint32_t k = 0; list != nullptr && k < list->element_count && !nests; ++k) {
                    const char* s = list->elements[k].ptr_char;
                    nests = s != nullptr && entry == s;
                }
            }
            // Both fields are released before the early return, so a hit does not leak the row's
            // values. The result is therefore kept in nests rather than returned from the inner
            // loop.
            qz_value_free(QZ_CHAR_PTR, v[0]);
            qz_value_free(QZ_CHAR_PTR_ARRAY, v[1]);
            if (nests) return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRccp::isMemberofOtherNG", e);
        return -1;
    }
}

// Exactly one row must carry the name. None, or two, is reported as an unexpected error with -1
// rather than as "not set", so the caller can tell a broken look-up from a group that does not
// validate.
int NodeGroupRccp::isValidateMembersSet(const char* name, cu_error_t** error) {
    try {
        GroupRow row;
        if (readGroupsByName(name != nullptr ? name : "", &row) != 1) {
            *error = pkg_error(kErrUnexpected, kMsgUnexpectedError, "isValidateMembersSet", nullptr,
                               "isValidateMembersSet");
            return -1;
        }
        return row.validateNodes == 1 ? 1 : 0;
    } catch (const std::exception& e) {
        *error = logCaughtError("NodeGroupRccp::isValidateMembersSet", e).release();
        return -1;
    }
}

// Splits a group's definition into nested groups, with the "+" removed, and node names. A null
// nodes asks for the nesting alone, and then the select string is not evaluated at all, which
// keeps the cycle check independent of the node table.
int NodeGroupRccp::addMembersOf(const GroupRow& row, NameList& groups, NameList* nodes,
                                unsigned useSelect) {
    for (const std::string& entry : row.memberList) {
        if (isNestedEntry(entry))
            groups.add(std::string_view(entry).substr(1));
        else if (nodes != nullptr)
            nodes->add(entry);
    }
    if (row.selectStr.empty() || nodes == nullptr) return 1;
    // With useSelect the hosts are evaluated now against the node table; otherwise the stored
    // expansion is taken as it is. An evaluation that fails gives -1, while one that matches no
    // host is a normal result and adds nothing.
    if (useSelect) {
        std::optional<Names> hosts = selectStrMembers(row.selectStr.c_str());
        if (!hosts) return -1;
        for (const std::string& h : *hosts) nodes->add(h);
    } else {
        for (const std::string& h : row.expMemberList) nodes->add(h);
    }
    return 1;
}

// A name held by no row or by several gives -1, because there is no single definition to follow.
// On failure the lists may already hold part of the entries, so the caller must not use them as
// complete.
int NodeGroupRccp::getandAddMembersToLst(const std::string& name, NameList& groups, NameList* nodes,
                                         unsigned useSelect) {
    try {
        GroupRow row;
        if (readGroupsByName(name, &row) != 1) return -1;
        return addMembersOf(row, groups, nodes, useSelect);
    } catch (const std::exception& e) {
        logCaughtError("NodeGroupRccp::getandAddMembersToLst", e);
        return -1;
    }
}

// Collects what the candidate reaches and asks whether groupName is among it. For group A and
// candidate B, where B holds +C and C holds +A, the list grows from B to B, C, A and the answer is
// 1. Nesting a group in itself is caught too, since the candidate is the first entry.
int NodeGroupRccp::checkForCyclicDep(const char* groupName, const char* candidate,
                                     cu_error_t** error) {
    NameList groups;
    groups.add(candidate != nullptr ? candidate : "");
    // Breadth first: every group reachable from the candidate is visited once.
    for (size_t i = 0; i < groups.size(); ++i) {
        // The name is copied because the call below adds to the same list, which may move its
        // strings. The size is read again on each turn so that newly found groups are followed.
        // The walk ends only if NameList does not store a name twice.
        const std::string g = groups.names()[i];
        if (getandAddMembersToLst(g, groups, nullptr, 0) != 1) {
            *error = pkg_error(kErrUnexpected, kMsgUnexpectedError, "checkForCyclicDep", nullptr,
                               "checkForCyclicDep");
            return -1;
        }
    }
    return groups.contains(groupName != nullptr ? groupName : "") ? 1 : 0;
}

// Returns 1 when the whole list is acceptable, a null list included. It stops at the first bad
// entry with 0 and hands its error to the caller. Failed look-ups also give 0, so a list that
// could not be checked is refused.
int NodeGroupRccp::validateMembers(const qz_array_t* memberList, unsigned validateNodes,
                                   const char* groupName, cu_error_t** error) {
    static const char* const kOp = "validateMembers";
    if (memberList == nullptr) return 1;
    for (uint32_t i = 0; i < memberList->element_count; ++i) {
        const char* entry = memberList->elements[i].ptr_char;
        if (entry == nullptr) {
            *error = pkg_error(kErrBadMemberList, kMsgMemberNotANode, kOp, nullptr, "");
            return 0;
        }
        cu_error_t* lookup = nullptr;
        // The first character alone decides the kind of entry: "+web" refers to group web, while
        // "web" is a host name. Existence is tested first because the checks below read the nested
        // group's row.
        if (entry[0] == '+') {
            const char* group = entry + 1;
            const int exists = ngExist(group, &lookup);
            if (exists < 0) {
                *error = lookup;
                return 0;
            }
            if (exists == 0) {
                *error = pkg_error(kErrBadMemberList, kMsgMemberNotAGroup, kOp, nullptr, group);
                return 0;
            }
            // Without a group name there is nothing a cycle could lead back to, so the check is
            // left out.
            if (groupName != nullptr) {
                const int cycle = checkForCyclicDep(groupName, group, &lookup);
                if (cycle < 0) {
                    *error = lookup;
                    return 0;
                }
                if (cycle == 1) {
                    *error = pkg_error(kErrBadMemberList, kMsgCyclicGroups, kOp, nullptr, group);
                    return 0;
                }
            }
            // A group that validates its nodes may nest only groups that do so too. Otherwise
            // unchecked host names could enter its expansion through the nested group.
            if (validateNodes == 1) {
                const int validated = isValidateMembersSet(group, &lookup);
                if (validated < 0) {
                    *error = lookup;
                    return 0;
                }
                if (validated != 1) {
                    *error =
                        pkg_error(kErrBadMemberList, kMsgMemberNotValidated, kOp, nullptr, group);
                    return 0;
                }
            }
        } else if (validateNodes == 1) {
            // Without the node class no host can be confirmed, so the entry counts as unknown and
            // is refused. When ValidateNodes is not 1 this branch is not reached and any plain
            // name is accepted.
            ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
            const int known = nodes != nullptr ? nodes->hostnameExists(entry, &lookup) : 0;
            if (known < 0) {
                *error = lookup;
                return 0;
            }
            if (known == 0) {
                *error = pkg_error(kErrBadMemberList, kMsgMemberNotANode, kOp, nullptr, entry);
                return 0;
            }
        }
    }
    return 1;
}

// Null, the empty string and "*" are accepted without touching the node table, so they pass even
// when it is not available. For any other string, a missing table means it cannot be confirmed and
// gives 0.
int NodeGroupRccp::validateSelectStr(const char* selectString) {
    if (selectString == nullptr || *selectString == '\0' || std::strcmp(selectString, "*") == 0)
        return 1;
    ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
    if (nodes == nullptr || nodes->getTable() == nullptr) return 0;
    RMBaseTable* sub = nullptr;
    try {
        static const char* const kColumns[] = {"Hostname"};
        // The string is tested by running it as a real selection, so the table's own parser
        // decides what is valid. The rows do not matter: a string that matches no host is still
        // valid.
        sub = nodes->getTable()->select(kColumns, 1, selectString);
    } catch (const std::exception& e) {
        tolmrminfo_trace("validateSelectStr: the select string is not valid: %s", e.what());
        return 0;
    }
    tree_->closeTable(sub);
    return 1;
}

// An empty result and no result differ: an empty string selects no hosts and gives an empty list,
// while nullopt means the evaluation failed. Callers must not treat nullopt as empty, or a failure
// would look like a group that lost its members.
std::optional<Names> NodeGroupRccp::selectStrMembers(const char* selectString) {
    if (selectString == nullptr || *selectString == '\0') return Names{};
    // "*" is shorthand and not passed on as a selection, so it is replaced here by an expression
    // on Hostname. validateSelectStr accepts the same shorthand, and the two must stay in step.
    const char* select = std::strcmp(selectString, "*") == 0 ? "Hostname?=\"*\"" : selectString;
    ManagedNodeRccp* nodes = domain::managedNodes(getRmcp());
    if (nodes == nullptr || nodes->getTable() == nullptr) {
        tolmrminfo_trace("selectStrMembers: no node table");
        return std::nullopt;
    }
    RMBaseTable* sub = nullptr;
    try {
        static const char* const kColumns[] = {"Hostname"};
        sub = nodes->getTable()->select(kColumns, 1, select);
        Names hosts;
        const uint32_t count = sub->getRowCount();
        hosts.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            char* host = nullptr;
            // Each string read is owned here and freed after it was copied into the result. A row
            // without a host name is skipped, so the result can be shorter than the row count.
            sub->getFieldsByIndexV(i, 1, "Hostname", &host);
            if (host != nullptr) hosts.emplace_back(host);
            std::free(host);
        }
        tree_->closeTable(sub);
        return hosts;
    } catch (const std::exception& e) {
        // sub is still null if the selection itself threw. If a later read failed, the table is
        // open and has to be closed here. Hosts gathered so far are dropped, so a partial list is
        // not returned.
        logCaughtError("NodeGroupRccp::selectStrMembers", e);
        if (sub != nullptr) tree_->closeTable(sub);
        return std::nullopt;
    }
}
