/*
 * Feeds termination_outcome plain values, an exit code and an optional log path, and compares the
 * app exit code, dialog title and message it returns with literal texts. One table varies the exit
 * code under a fixed log path; the other keeps code 1 and varies the path. The tests start no
 * server and open no log, so the paths in them need not exist.
 */
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "server/termination.hpp"

namespace {

using orvanta::server::termination_outcome;

// An empty title and message mean that no dialog is expected, as for code 0.
struct Case {
    int code;
    int app_exit_code;
    std::optional<std::string> title;
    std::optional<std::string> message;
};

TEST(TerminationTest, ExitCodeDecidesDialogAndAppExitCode) {
    const std::string log = "/home/u/Library/Logs/Orvanta/sidecar.log";
    const auto unexpected = [](const std::string& code) {
        return "The embedded server exited unexpectedly (code " + code + "). Please relaunch.";
    };
    // Any other code falls back to the general text with the number in decimal, sign kept. INT_MIN
    // is the edge: its positive counterpart does not fit an int.
    const std::vector<Case> cases = {
        {0, 0, std::nullopt, std::nullopt},
        {1, 1, "Orvanta couldn't start",
         "The embedded server crashed during boot.\n\nThis is usually a packaging issue (e.g. a missing native "
         "module). Please attach the sidecar log when reporting:\n\n/home/u/Library/Logs/Orvanta/sidecar.log"},
        {2, 1, "Port 4890 in use",
         "Orvanta can't start because port 4890 is already in use.\n\nQuit the conflicting Orvanta (or npm CLI) "
         "instance and try again."},
        {3, 1, "Orvanta stopped", unexpected("3")},
        {137, 1, "Orvanta stopped", unexpected("137")},
        {-1, 1, "Orvanta stopped", unexpected("-1")},
        {-1073741819, 1, "Orvanta stopped", unexpected("-1073741819")},
        {INT_MIN, 1, "Orvanta stopped", unexpected("-2147483648")},
    };
    for (const auto& c : cases) {
        const auto outcome = termination_outcome(c.code, log);
        EXPECT_EQ(outcome.app_exit_code, c.app_exit_code) << c.code;
        EXPECT_EQ(outcome.title, c.title) << c.code;
        EXPECT_EQ(outcome.message, c.message) << c.code;
    }
}

TEST(TerminationTest, CrashMessageNamesOnlyALogBeingWrittenAndIsValidUtf8) {
    const std::string start =
        "The embedded server crashed during boot.\n\nThis is usually a packaging issue (e.g. a missing native "
        "module). ";
    // Byte FF never occurs in UTF-8, and C3 needs a continuation byte but meets a slash, so each
    // becomes one U+FFFD (EF BF BD). C3 A9 is a complete character and stays.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"/run/user/\xFF\xC3/Orvanta/sidecar.log",
         "Please attach the sidecar log when reporting:\n\n/run/user/\xEF\xBF\xBD\xEF\xBF\xBD/Orvanta/sidecar.log"},
        {"/tmp/caf\xC3\xA9/sidecar.log",
         "Please attach the sidecar log when reporting:\n\n/tmp/caf\xC3\xA9/sidecar.log"},
        {std::nullopt, "No sidecar log could be written, so there is none to attach."},
    };
    for (const auto& [log, ending] : cases) {
        const auto outcome = termination_outcome(1, log);
        EXPECT_EQ(outcome.title, "Orvanta couldn't start");
        EXPECT_EQ(outcome.message, start + ending) << testing::PrintToString(log);
    }
}

}  // namespace
