// The base of the framework's runnables: it keeps the start argument and the auto-delete word.
#include "rmf/runnable.h"

namespace ostrel_rmf {

RMRunnable::RMRunnable(int /*reserved1*/, int /*reserved2*/, int autoDelete, int /*reserved3*/)
    : autoDelete_(autoDelete != 0) {}

RMRunnable::~RMRunnable() = default;

void RMRunnable::handleException() {}

void RMRunnable::handleSyncSignals(int /*signal*/) {}

}  // namespace ostrel_rmf
