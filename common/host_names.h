// The local host's names as the nodes should see them: the local source address (or its host
// name) that this host uses to reach a given target, and the local host's canonical name.
// Every host-name resolution goes through the platform's cu_gethostbyname_1 and
// cu_gethostbyaddr_1. This unit links no security code.
//
// The result is one malloc'ed, zero-filled block of HOSTNAME_RESULT_SIZE bytes holding a
// qz_array of one string: count 1, the pad, one element whose string pointer points into the
// same block at HOSTNAME_TEXT_OFFSET, where the text lies. The caller frees the whole result
// with one free and never frees the string. No block is left behind on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nimba_common.h"
#include "qz/types.h"

namespace NIMBA_COMMON {

inline constexpr size_t HOSTNAME_RESULT_SIZE = 234;
inline constexpr size_t HOSTNAME_TEXT_OFFSET = 32;
inline constexpr uint16_t CONNECTIVITY_PORT = 657;  // connected to, never sent to

// Flag bit of fetchConnectivityNames: the host name of the local address instead of its
// dotted form. Bits 2, 4 and 8 are accepted and have no effect; anything above 15 is refused.
inline constexpr uint64_t CONNECTIVITY_HOSTNAME = 1;
// Flag bit of fetchLocalHostPrimaryHostnames that makes it do nothing (result 666).
inline constexpr uint64_t LOCALHOST_SKIP = 2;

// The local IPv4 address of a UDP socket connected towards target (a dotted IPv4 address, or
// a name looked up up to 10 times in a row until an entry with an address comes back).
// 0 and *out; 1 flags above 15 (or a NULL out); 2 the last look-up reported an error; 3 no
// look-up found the host (also a NULL target); 4 the socket cannot be created; 5 the connect
// failed; 6 the local address cannot be read; 7 no memory. With CONNECTIVITY_HOSTNAME the
// text is at most 100 characters of the local address's name, empty (and still 0) when the
// reverse look-up finds none.
int fetchConnectivityNames(const char* target, qz_array** out, uint64_t flags);

// The local host's official name (at most 100 characters). 0 and *out; 1 the local host name
// cannot be read (or a NULL out); 2 its look-up failed or found no entry; 3 no memory; 666
// when flags has LOCALHOST_SKIP (nothing is done, *out untouched).
int fetchLocalHostPrimaryHostnames(qz_array** out, uint64_t flags);

}  // namespace NIMBA_COMMON
