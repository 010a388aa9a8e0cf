// Running the bundled server: launch, output pump, and what its end means.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "server/log_file.hpp"

namespace orvanta::server {

using ServerEvent = shell::ProcessEvent;

// The running server, held where the exit path can find it.
struct SidecarState {
    // Held only for one store or take; never across other work.
    std::mutex child_lock;
    std::unique_ptr<shell::ChildProcess> child;  // empty: no server to stop
};

// Starts orvanta-server beside the executable, keeps its handle for the exit
// path, opens sidecar.log and starts the pump and the readiness poller. A
// server that cannot be located or started ends in a dialog and exit code 1.
void launch_server(const shell::AppHandle& app);

// Copies every output line into the log until the server ends, then applies
// the termination rule (unless the end was our own stop).
void pump_server_events(shell::AppHandle app, std::shared_ptr<shell::ProcessEvents> events,
                        std::shared_ptr<SidecarLogFile> log);

// Exits silently for code 0; otherwise shows the matching dialog, then exits 1.
// Returns at once: the dialog waits on a task of its own. `log_path` is the
// log file being written, which the crash dialog names (none: no log).
void report_termination(const shell::AppHandle& app, int code, const std::optional<std::string>& log_path);

}  // namespace orvanta::server
