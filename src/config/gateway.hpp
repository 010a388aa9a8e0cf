// Where the server's interface lives and how long we wait for it: plain
// values, so that the server's failure texts and the readiness poller quote
// the same ones.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvanta::config {

inline constexpr std::uint16_t GATEWAY_PORT = 4890;
inline constexpr const char* GATEWAY_URL = "http://127.0.0.1:4890";
inline constexpr const char* GATEWAY_HEALTH_URL = "http://127.0.0.1:4890/health";
inline constexpr std::chrono::seconds READINESS_DEADLINE{15};
inline constexpr std::chrono::milliseconds HEALTH_PROBE_TIMEOUT{500};
inline constexpr std::chrono::milliseconds READINESS_POLL_INTERVAL{200};

}  // namespace orvanta::config
