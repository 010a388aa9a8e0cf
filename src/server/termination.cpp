#include "server/termination.hpp"

namespace orvanta::server {

TerminationOutcome termination_outcome(int code, const std::string& log_path) {
    // The server reports the two failures it can name with codes of its own.
    switch (code) {
    case 0:
        return {0, std::nullopt, std::nullopt};
    case 1:
        return {1, "Orvanta couldn't start",
                "The embedded server crashed during boot.\n\n"
                "This is usually a packaging issue (e.g. a missing native module). "
                "Please attach the sidecar log when reporting:\n\n" +
                    log_path};
    case 2:
        return {1, "Port 4890 in use",
                "Orvanta can't start because port 4890 is already in use.\n\n"
                "Quit the conflicting Orvanta (or npm CLI) instance and try again."};
    default:
        return {1, "Orvanta stopped",
                "The embedded server exited unexpectedly (code " + std::to_string(code) +
                    "). Please relaunch."};
    }
}

}  // namespace orvanta::server
