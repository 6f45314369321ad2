// The access-control refresh: one request to the subsystem controller that makes the WBX
// daemon of this host re-read its access-control file. Keeps no state; any thread.
#pragma once

// 0 when the subsystem controller accepted the request, -1 otherwise.
int refreshwbx();
