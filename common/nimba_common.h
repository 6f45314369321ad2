// The namespace of the common utilities' free helpers (structured-data signing, host names)
// and its one switch: the helpers record no trace, so the switch stays off.
#pragma once

namespace NIMBA_COMMON {

inline constexpr bool TRACE_ENABLED = false;

}  // namespace NIMBA_COMMON
