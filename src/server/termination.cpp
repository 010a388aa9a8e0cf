#include "server/termination.hpp"

#include "config/gateway.hpp"
#include "server/output.hpp"

namespace orvanta::server {

TerminationOutcome termination_outcome(int code, const std::optional<std::string>& log_path) {
    // The server reports the two failures it can name with codes of its own.
    switch (code) {
    case 0: return {0, std::nullopt, std::nullopt};
    case 1:
        // Never a file that is not being written: with none, the dialog says so.
        if (!log_path) {
            return {1, "Orvanta couldn't start",
                    "The embedded server crashed during boot.\n\n"
                    "This is usually a packaging issue (e.g. a missing native module). "
                    "No sidecar log could be written, so there is none to attach."};
        }
        return {1, "Orvanta couldn't start",
                "The embedded server crashed during boot.\n\n"
                "This is usually a packaging issue (e.g. a missing native module). "
                "Please attach the sidecar log when reporting:\n\n" +
                    decode_utf8_lossy(*log_path)};
    case 2: {
        const std::string port = std::to_string(config::GATEWAY_PORT);
        return {1, "Port " + port + " in use",
                "Orvanta can't start because port " + port +
                    " is already in use.\n\n"
                    "Quit the conflicting Orvanta (or npm CLI) instance and try again."};
    }
    default:
        return {1, "Orvanta stopped",
                "The embedded server exited unexpectedly (code " + std::to_string(code) + "). Please relaunch."};
    }
}

}  // namespace orvanta::server
