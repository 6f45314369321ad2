// The built-in texts of the message set TOLMRM_set, shared by both daemons. The position of a
// text is its message number in "XELO.TOLMRM.cat" (set 1); the catalog is built from this
// table at build time (nimba_add_catalog), so the two never disagree. Every text begins with
// its message id and ends with a line end, except index 0 and 2655-049 (which is embedded in a
// longer entry). Empty entries keep their slots so that the later numbers stay in place.
#include "frame/tolmrm_messages.h"

extern "C" {

// An array of format strings indexed by message number, with neighbouring literals joined into one
// text and a comma ending each entry. A lost comma would merge two messages and move the later
// ones down by one. The fixed size makes an entry too many a compile error, but one too few would
// just leave a null pointer at the end, so an unused number needs its "". Conversions such as %1$s
// and %1$d name their argument by position and type: 2655-047 takes an integer and then a string.
// Changing one means changing the calls that supply it and the phrase in TOLMRM_MESSAGES.
const char* const cu_mesgtbl_TOLMRM_set[TOLMRM_SET_COUNT] = {
    "Reserved: DO NOT USE!",                                                                 // 0
    "2655-001 Attribute \"%1$s\" cannot be specified when defining a new resource.\n",       // 1
    "2655-002 Attribute %1$s appears in request more than once.\n",                          // 2
    "2655-003 Class name %1$s is not recognized by this resource manager.\n",                // 3
    "2655-004 Could not initialize control point for class %1$s.\n",                         // 4
    "2655-005 Attribute \"%1$s\" must be specified when defining a new resource.\n",         // 5
    "2655-006 A node with the hostname %1$s already exists.\n",                              // 6
    "2655-007 An error occurred when trying to create a node hardware control resource.\n",  // 7
    "2655-008 An error occurred during a rollback operation when recovering from a previous error. "
    "There will be data inconsistency problem. The error log entries prior to this entry can be "
    "used diagnose the problem.\n",                                // 8
    "",                                                            // 9 2655-009: no text
    "",                                                            // 10 2655-010: no text
    "",                                                            // 11 2655-011: no text
    "",                                                            // 12 2655-012: no text
    "2655-013 A node group with name %1$s already exists.\n",      // 13
    "2655-014 ValidateNodes attribute value should be 1 or 0.\n",  // 14
    "2655-015  Duplicate member names in list.\n",                 // 15
    "2655-016  The select string specified for the node group could not be validated. Please check "
    "the select string syntax.\n",  // 16
    "2655-017  Both MemberList and SelectStr attributes cannot be specified for the same node "
    "group.\n",  // 17
    "",          // 18 2655-018: no text
    "2655-019  The node group cannot be removed because it is a member of another node group.\n",  // 19
    "",  // 20 2655-020: no text
    "",  // 21 2655-021: no text
    "2655-022  The member name %1$s specified as part of the MemberList is not a valid node.\n",  // 22
    "2655-023  The node group %1$s cannot be added as a  member of the node group because it leads "
    "to cyclic dependency between the node groups.\n",  // 23
    "2655-024  The ValidateNodes attribute is not set for node group %1$s, so it cannot be added "
    "as a member of the node group for which the ValidateNodes attribute is set.\n",  // 24
    "2655-025  Unexpected Error in method %1$s.\n",                                   // 25
    "2655-026  MemberList attribute cannot be specified for the node group because the SelectStr "
    "attribute is set.\n",  // 26
    "2655-027  SelectStr attributes cannot be specified for the node group because the MemberList "
    "attribute is set.\n",                                                       // 27
    "2655-028  Incorrect number of fields in input to action %1$s.\n",           // 28
    "2655-029  Incorrect datatype for the elements in input to action %1$s.\n",  // 29
    "2655-030  At least one of the member names in input list already exists in the node group "
    "current member list.\n",  // 30
    "",                        // 31: not defined
    "2655-032 A node with the specified node identifier exists in the management domain.\n",  // 32
    "2655-033 Unable to select the node resource to be updated because there are two node "
    "resources, one matching the hostname and the other matching the specified node identifier.\n",  // 33
    "",  // 34 2655-034: no text
    "2655-035 Hostname attribute value specified for the node is not valid.\n",  // 35
    "2655-036 An error occurred when updating the distributed domain information in the WBX "
    "subsystem.\n",  // 36
    "",              // 37 2655-037: no text
    "2655-038 An error occurred when verifying the validity of the request from the node.\n",  // 38
    "",  // 39 2655-039: no text
    "2655-040 An error occurred when storing the public key of the node %1$s to the trusted host "
    "list file on the management server.\n",                                                  // 40
    "2655-041 An error occurred when retrieving the public key of the management server.\n",  // 41
    "2655-042 An error occurred when preparing the response.\n",                              // 42
    "2655-043 The management server is not authorized to accept the manage request from node %1$s. "
    "\n",                                                                  // 43
    "2655-044 Create or Update of the node resource failed.\n",            // 44
    "2655-045 An error occurred when creating the message signature.\n",   // 45
    "2655-046 An error occurred when verifying the message signature.\n",  // 46
    "2655-047 An error occurred when initializing the logging facility. The return code was %1$d "
    "and the error message was %2$s.\n",  // 47
    "2655-048 An error occurred when initializing the logging facility. The return code was "
    "%1$d.\n",                                                                    // 48
    "2655-049 The following error message was returned by function %1$s: %2$s.",  // 49
    "2655-050 Invalid input to action.\n",                                        // 50
    "",  // 51 2655-051: no text
    "2655-052 Failed to remove ManagementServer resource entry on node %1$s.\n",  // 52
    "2655-053 The SelectStr attribute can be specified for a node group only if the ValidateNodes "
    "attribute is set to 1.\n",                                                  // 53
    "2655-054 AddUnrecognizedNode attribute value should be 1 or 0.\n",          // 54
    "2655-055 The valid values for AllowManageRequest attribute are 0 or 1.\n",  // 55
    "2655-056  The member name %1$s specified as part of the MemberList is not a valid node "
    "group.\n",  // 56
    "2655-057 Could not find a resource corresponding to this management server on the node.\n",  // 57
    "2655-058 The value provided to the RemoteShell attribute is not valid. Please provide a "
    "string that is not empty.\n",                                    // 58
    "2655-059 SetupRemoteShell attribute value should be 1 or 0.\n",  // 59
    "2655-060 Unable to retrieve the hostname of the node or the management server name as known "
    "to the node.\n",  // 60
    "",                // 61: not defined
    "",                // 62: not defined
    "",                // 63: not defined
    "",                // 64: not defined
    "2655-065 RegSyncDelay attribute value should be greater than 0 and less than 60.\n",  // 65
    "2655-200 Bad or missing parameters to invocation of class action.\n",                 // 66
    "2655-201 Node was not authenticated - action ignored.\n",                             // 67
    "2655-202 Unable to update WBX acl file.\n",                                           // 68
    "",                                                                     // 69 2655-203: no text
    "2655-204 Memory allocation error while preparing action response.\n",  // 70
    "2655-205 Input to NodeHwCtrl resource class action, PowerAction, is not valid.\n",  // 71
    "2655-206 Could not find hardware control point for the node.\n",                    // 72
    "2655-207 Could not load hardware control library.\n",                               // 73
    "2655-208 [%1$s] Could not perform action because one or more node attributes HWControlPoint, "
    "HWControlNodeId or PowerMethod are not set.\n",                                    // 74
    "2655-209 [%1$s] Hostname attribute value specified for the node is not valid.\n",  // 75
    "2655-210 [%1$s] Could not allocate system resources to perform action.\n",         // 76
};

// Kept outside the array so that it takes no message number and the count stays 77. Index 0 falls
// under it too, since the valid range starts at 1. Unlike most entries of the table it has neither
// a message id nor a line end, so output that relies on the text to end the line must add one. In
// C++ a const object at namespace scope is local to its source file by default; the extern
// declarations in the included header are what let other files link to this pointer and to the
// table, so the include must stay.
const char* const cu_badid_TOLMRM_set = "Bad message id for message set TOLMRM_set";

}  // extern "C"
