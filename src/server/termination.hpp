// What the user sees when the server exits: the dialog, if any, and the exit
// code of the application.
#pragma once

#include <optional>
#include <string>

namespace orvanta::server {

struct TerminationOutcome {
    int app_exit_code = 0;
    std::optional<std::string> title;  // set together with message: show a dialog
    std::optional<std::string> message;

    friend bool operator==(const TerminationOutcome&, const TerminationOutcome&) = default;
};

// `code` is the server's exit code (negative or -1 when it did not exit
// normally); `log_path`, the log file being written (none when no log could
// be written anywhere), is named in the crash message so a report includes
// it. Any bytes of it that are not UTF-8 are shown as U+FFFD.
TerminationOutcome termination_outcome(int code, const std::optional<std::string>& log_path);

}  // namespace orvanta::server
