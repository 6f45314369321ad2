// The daemons' rule for a host name that comes from outside (a client's define or change of a
// node, a node's own request): letters, digits, dots and hyphens, 1 to 255 characters, not
// beginning with '-' (it would read as an option to a program it is passed to) or '.'. Such a
// name can be printed in a listing, put into a selection, an access-control entry or a
// program's arguments without changing their structure.
#pragma once

namespace tolmrm {

// True when name (NULL-safe) is a host name by the rule above.
bool isHostName(const char* name);

// True when name is a host name that a managed node may have: a host name by the rule that
// is not one of the identities the access-control file gives a meaning of its own,
// "LOCALHOST" and "UNAUTHENT" (in any mix of cases).
bool isNodeHostName(const char* name);

}  // namespace tolmrm
