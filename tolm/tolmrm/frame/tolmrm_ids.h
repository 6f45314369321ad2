// The named numbers of both daemons' errors: the index of every message of TOLMRM_set
// (kMsgInvalidHostname = 35 is message 2655-035; 66 to 76 are 2655-200 to 2655-210) and the error
// ids the daemons pass with them. The framework's common error ids keep the names of rm/rm.h
// (RM_COMMON_ERR_*), which is included here for them.
//
// TOLMRM_MESSAGES lists each message once: its name, its index and a phrase of its text. The
// enum is made from it, and a test checks every phrase against the built-in table, so that a
// name cannot drift from its text.
#pragma once

#include "rm/rm.h"

// The list is a macro that takes another macro, X, and applies it to one row of name, index and
// phrase per message, so a single list can feed several expansions. The enum below takes the name
// and index from each row and drops the phrase, which serves to compare the row with the text at
// that index in cu_mesgtbl_TOLMRM_set. Indexes 1 to 65 equal the number after 2655-, while the 200
// series is moved down by 134, so 2655-205 is index 71. Index 0 and the empty slots of the table,
// such as 9 to 12, 18 and 69, have no row here.
#define TOLMRM_MESSAGES(X)                                                                     \
    X(kMsgAttrNotAtDefine, 1, "cannot be specified when defining a new resource")              \
    X(kMsgAttrRepeated, 2, "appears in request more than once")                                \
    X(kMsgClassUnknown, 3, "is not recognized by this resource manager")                       \
    X(kMsgClassInitFailed, 4, "Could not initialize control point for class")                  \
    X(kMsgAttrRequired, 5, "must be specified when defining a new resource")                   \
    X(kMsgHostnameExists, 6, "A node with the hostname %1$s already exists")                   \
    X(kMsgNodeHwCtrlCreateFailed, 7, "create a node hardware control resource")                \
    X(kMsgRollbackFailed, 8, "during a rollback operation")                                    \
    X(kMsgGroupExists, 13, "A node group with name %1$s already exists")                       \
    X(kMsgBadValidateNodes, 14, "ValidateNodes attribute value should be 1 or 0")              \
    X(kMsgDuplicateMembers, 15, "Duplicate member names in list")                              \
    X(kMsgBadSelectStr, 16, "select string specified for the node group could not be")         \
    X(kMsgMemberListAndSelectStr, 17, "Both MemberList and SelectStr attributes cannot")       \
    X(kMsgGroupIsMember, 19, "because it is a member of another node group")                   \
    X(kMsgMemberNotANode, 22, "specified as part of the MemberList is not a valid node.")      \
    X(kMsgCyclicGroups, 23, "leads to cyclic dependency between the node groups")              \
    X(kMsgMemberNotValidated, 24, "The ValidateNodes attribute is not set for node group")     \
    X(kMsgUnexpectedError, 25, "Unexpected Error in method")                                   \
    X(kMsgMemberListWithSelectStr, 26, "MemberList attribute cannot be specified")             \
    X(kMsgSelectStrWithMemberList, 27, "SelectStr attributes cannot be specified")             \
    X(kMsgActionFieldCount, 28, "Incorrect number of fields in input to action")               \
    X(kMsgActionFieldType, 29, "Incorrect datatype for the elements in input to action")       \
    X(kMsgMemberAlreadyInGroup, 30, "already exists in the node group current member list")    \
    X(kMsgUniversalIdExists, 32, "A node with the specified node identifier exists")           \
    X(kMsgTwoNodesMatch, 33, "there are two node resources")                                   \
    X(kMsgInvalidHostname, 35, "Hostname attribute value specified for the node is not valid") \
    X(kMsgDistributedInfoFailed, 36, "updating the distributed domain information")            \
    X(kMsgRequestNotVerified, 38, "verifying the validity of the request from the node")       \
    X(kMsgStoreNodeKeyFailed, 40, "storing the public key of the node")                        \
    X(kMsgServerKeyFailed, 41, "retrieving the public key of the management server")           \
    X(kMsgResponseFailed, 42, "An error occurred when preparing the response")                 \
    X(kMsgManageNotAuthorized, 43, "is not authorized to accept the manage request")           \
    X(kMsgNodeCreateOrUpdateFailed, 44, "Create or Update of the node resource failed")        \
    X(kMsgSignFailed, 45, "creating the message signature")                                    \
    X(kMsgVerifySignatureFailed, 46, "verifying the message signature")                        \
    X(kMsgLogInitFailedText, 47, "The return code was %1$d and the error message was %2$s")    \
    X(kMsgLogInitFailed, 48, "The return code was %1$d.")                                      \
    X(kMsgFunctionError, 49, "The following error message was returned by function")           \
    X(kMsgBadActionInput, 50, "Invalid input to action")                                       \
    X(kMsgRemoveMgmtSvrFailed, 52, "Failed to remove ManagementServer resource entry")         \
    X(kMsgSelectStrNeedsValidate, 53, "only if the ValidateNodes attribute is set to 1")       \
    X(kMsgBadAddUnrecognized, 54, "AddUnrecognizedNode attribute value should be 1 or 0")      \
    X(kMsgBadAllowManageRequest, 55, "valid values for AllowManageRequest attribute")          \
    X(kMsgMemberNotAGroup, 56, "is not a valid node group")                                    \
    X(kMsgNoMgmtSvrResource, 57, "Could not find a resource corresponding to this")            \
    X(kMsgBadRemoteShell, 58, "The value provided to the RemoteShell attribute is not")        \
    X(kMsgBadSetupRemoteShell, 59, "SetupRemoteShell attribute value should be 1 or 0")        \
    X(kMsgNoNodeHostname, 60, "Unable to retrieve the hostname of the node")                   \
    X(kMsgBadRegSyncDelay, 65, "RegSyncDelay attribute value should be greater than 0")        \
    X(kMsgBadActionParams, 66, "Bad or missing parameters to invocation of class action")      \
    X(kMsgNodeNotAuthenticated, 67, "Node was not authenticated - action ignored")             \
    X(kMsgAclUpdateFailed, 68, "Unable to update WBX acl file")                                \
    X(kMsgActionNoMemory, 70, "Memory allocation error while preparing action response")       \
    X(kMsgBadPowerAction, 71, "PowerAction, is not valid")                                     \
    X(kMsgNoHwCtrlPoint, 72, "Could not find hardware control point for the node")             \
    X(kMsgHwCtrlLibraryLoadFailed, 73, "Could not load hardware control library")              \
    X(kMsgHwAttrsNotSet, 74, "HWControlPoint, HWControlNodeId or PowerMethod are not set")     \
    X(kMsgHwBadHostname, 75, "[%1$s] Hostname attribute value specified for the node")         \
    X(kMsgHwNoSystemResources, 76, "Could not allocate system resources to perform action")

// The index of each message of TOLMRM_set.
enum TolmrmMessageIndex : int {
// The row for 13 expands to "kMsgGroupExists = 13,". Each value is written out, so the order of
// the rows and the gaps between them do not affect the numbering. Two rows with the same index
// would still compile, because C++ lets enumerators share a value, while a repeated name would
// not. The helper macro is undefined after use so that its name stays free for files that include
// this one.
#define TOLMRM_MESSAGE_INDEX(name, index, phrase) name = index,
    TOLMRM_MESSAGES(TOLMRM_MESSAGE_INDEX)
#undef TOLMRM_MESSAGE_INDEX
};

// The error ids the daemons pass with their messages (beside the framework's common errors).
enum TolmrmErrorId : int {
    // The ids 257 to 269 are numbered apart from the message indexes: this error has id 257 but
    // message index 8. The two must not be swapped in a call, and since both enums are unscoped
    // and convert to int, a swap can go unnoticed by the compiler. 258 and 263 have no name here.
    kErrRollbackFailed = 257,    // 2655-008
    // Covers a group name that is already taken; a node hostname that is already taken (2655-006)
    // goes under kErrInvalidRequest instead.
    kErrGroupExists = 259,       // 2655-013
    // Tied to the one message that allows just 0 and 1 for the attribute, so here the id alone
    // identifies the cause.
    kErrBadValidateNodes = 260,  // 2655-014
    // Six messages share this id, from a repeated name to a cycle between groups. A receiver that
    // must tell them apart needs the message index as well: 15 is a duplicate, 23 a cycle.
    kErrBadMemberList = 261,     // 2655-015, -022, -023, -024, -030, -056
    // Covers a select string that fails validation, which is a different case from giving a select
    // string together with a member list (2655-017, -027).
    kErrBadSelectStr = 262,      // 2655-016
    // Belongs to a refused removal: by its text, the group has to leave the groups that contain it
    // before it can be removed.
    kErrGroupIsMember = 264,     // 2655-019
    // The message names the method in which the error arose, so its text needs that name as an
    // argument.
    kErrUnexpected = 265,        // 2655-025
    // One id stands for a wide span of messages, so the message index is what separates, say, a
    // failed signature (45) from a refused RegSyncDelay (65). A new message of this kind can reuse
    // the id without a new enumerator.
    kErrBadActionInput = 266,    // 2655-026, -028, -029, -050
    // The domain daemon's error for a failed management request step, a refused setting and
    // a failed logging start (2655-038 to -049, -052, -054, -055, -057 to -060, -065).
    kErrDomainFailure = 267,
    // Arises when the hostname picks out one node resource and the node identifier another, so
    // there is no single resource to update.
    kErrTwoNodesMatch = 268,        // 2655-033
    // Kept apart from kErrDomainFailure although its message, index 36, lies close to that id's
    // span.
    kErrDistributedInfo = 269,      // 2655-036
    // The two daemons use different numbers for their general failure, 512 here and 267 above, so
    // code that handles errors from both has to compare with both.
    kErrHwCtrlFailure = 512,        // the hardware daemon's kErrDomainFailure
    // A second range starts here at 98304, which is 0x18000; the names below lie 1, 4, 6 and 11
    // above it. The numbers in between have no name in this enum, so look in rm/rm.h before giving
    // one of them a meaning.
    kErrInvalidRequest = 98304,     // a refused value or request (2655-006, -035, -200, ...)
    kErrClassInitFailed = 98305,    // 2655-004
    // The message takes the attribute's name as its argument, so the id tells the kind of mistake
    // and the text tells where it is.
    kErrAttrRepeated = 98308,       // 2655-002
    // The opposite case, an attribute that must not be given when a resource is defined, has its
    // own message (2655-001), which is not listed under this id.
    kErrAttrRequired = 98310,       // 2655-005
    // Message 2655-210 is index 76, the last slot of the table (210 - 134 = 76).
    kErrNoSystemResources = 98315,  // 2655-210
};
