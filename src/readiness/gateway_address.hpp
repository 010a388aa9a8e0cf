// The gateway's address and the waits for it (config/gateway.hpp), under the
// names the readiness poller uses.
#pragma once

#include "config/gateway.hpp"

namespace orvanta::readiness {

using config::GATEWAY_HEALTH_URL;
using config::GATEWAY_PORT;
using config::GATEWAY_URL;
using config::HEALTH_PROBE_TIMEOUT;
using config::READINESS_DEADLINE;
using config::READINESS_POLL_INTERVAL;

}  // namespace orvanta::readiness
