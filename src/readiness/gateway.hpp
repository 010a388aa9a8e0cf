// Where the server's interface lives, and how long we wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "shell/shell.hpp"

namespace orvanta::readiness {

inline constexpr const char* GATEWAY_HOST = "127.0.0.1";
inline constexpr std::uint16_t GATEWAY_PORT = 4890;
inline constexpr const char* GATEWAY_URL = "http://127.0.0.1:4890";
inline constexpr const char* GATEWAY_HEALTH_URL = "http://127.0.0.1:4890/health";
inline constexpr std::chrono::seconds READINESS_DEADLINE{15};
inline constexpr std::chrono::milliseconds HEALTH_PROBE_TIMEOUT{500};
inline constexpr std::chrono::milliseconds READINESS_POLL_INTERVAL{200};

// Whether the port's listener is our own server (or something it started);
// from the child-process facility. Blocking; called off the UI thread.
using ListenerCheck = std::function<bool(std::uint16_t port)>;

// Probes the health endpoint until it answers 2xx, then shows the server's
// interface in window "main"; after the deadline, tells the user and exits 1.
// A 2xx counts only when `owns_gateway_listener` says the port is our
// server's: whoever else holds it must never get into the window.
// Runs detached on the task runner; no thread waits while it does.
void start_wait_for_gateway(const shell::AppHandle& app, ListenerCheck owns_gateway_listener);

}  // namespace orvanta::readiness
