// Waiting for the server's interface and switching the window to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "readiness/gateway_address.hpp"
#include "shell/shell.hpp"

namespace orvanta::readiness {

// GATEWAY_HEALTH_URL taken apart for the probe: where to connect, what the
// Host header says and which target to ask for.
struct HealthEndpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string authority;  // host and port, as the Host header carries them
    std::string target;     // path and query
};
// Parsed on first use; the URL is a constant, so this cannot fail at run time.
const HealthEndpoint& health_endpoint();

// The dialog shown when the server has not answered within READINESS_DEADLINE.
std::string not_started_title();
std::string not_started_message();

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
